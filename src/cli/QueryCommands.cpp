#include "Cli.h"

namespace quillfold {

void registerQueryCommands(Cli&)
{
}

} // namespace quillfold
