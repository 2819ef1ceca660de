#include "Cli.h"

namespace quillfold {

void registerSharingCommands(Cli&)
{
}

} // namespace quillfold
