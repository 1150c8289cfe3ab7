// The version a plugin was built for, carried in a section of its own. The program reads
// it from the file before loading anything, so a plugin of another version is refused
// before its code runs (and before it fails on a symbol the program no longer has).
#pragma once

#define X10_PLUGIN_VERSION_SECTION ".x10halvorine.version"

// Puts `version` (a string literal) into the section of the file being built. One per
// plugin: x10pluginstamp does it with the program's version.
#define X10_PLUGIN_VERSION_STAMP(version)                                                     \
    [[gnu::used, gnu::section(X10_PLUGIN_VERSION_SECTION)]] static const char x10PluginVersionStamp[] = \
        version
