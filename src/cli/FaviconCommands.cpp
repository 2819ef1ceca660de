#include "Cli.h"

namespace quillfold {

void registerFaviconCommands(Cli&)
{
}

} // namespace quillfold
