// A plugin for the loader's tests, built three times: with this program's version (it
// links x10pluginstamp), with another one (X10_TEST_PLUGIN_VERSION) and with none.
#include "app/plugin_version.h"

#ifdef X10_TEST_PLUGIN_VERSION
X10_PLUGIN_VERSION_STAMP(X10_TEST_PLUGIN_VERSION);
#endif

extern "C" int x10_test_plugin_answer()
{
    return 42;
}
