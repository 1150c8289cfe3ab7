// Linked into every plugin (x10pluginstamp): the program's own version, read back by
// LoadPluginEntry before it loads the plugin.
#include "app/plugin_version.h"
#include "app/version.h"

X10_PLUGIN_VERSION_STAMP(X10_VERSION_TEXT);
