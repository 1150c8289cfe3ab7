// The built program run as a service runs it, from a folder of its own: its settings
// file, runtime folder and log there, and no display, so it runs headless.
#pragma once

#include <QDir>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <fstream>
#include <string>

namespace x10test {

// Makes the folder's config/Brastovel and runtime folders.
inline void MakeProgramFolders(const QTemporaryDir& dir)
{
    QDir(dir.path()).mkpath("config/Brastovel");
    QDir(dir.path()).mkpath("runtime");
}

// Makes the folders and writes the settings file.
inline void WriteProgramSettings(const QTemporaryDir& dir, const std::string& settings)
{
    MakeProgramFolders(dir);
    std::ofstream(dir.filePath("config/Brastovel/X10Halvorine.conf").toStdString()) << settings;
}

// This process's environment with the program's settings and runtime in the folder and no display.
inline QProcessEnvironment ProgramEnvironment(const QTemporaryDir& dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("XDG_RUNTIME_DIR", dir.filePath("runtime"));
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    return env;
}

}  // namespace x10test
