#include "Cli.h"

namespace quillfold {

void registerExchangeCommands(Cli&)
{
}

} // namespace quillfold
