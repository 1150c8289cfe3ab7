// The per-user settings store: one flat group of named values, integers, Booleans
// and texts, in Qt's native per-user settings file for "Brastovel"/"X10Halvorine".
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSettings;

namespace x10 {

class SettingsStore {
public:
    // The per-user store ($XDG_CONFIG_HOME/Brastovel/X10Halvorine.conf on Linux).
    SettingsStore();
    // A store in the given file, for tools and tests.
    explicit SettingsStore(const QString& fileName);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    bool ValueExists(const std::string& name) const;

    // Integers and Booleans must read as a 32-bit integer (a Boolean is true when
    // non-zero), texts as plain text; anything else raises Exception
    // "Invalid data type for '<name>'".
    int32_t ReadInteger(const std::string& name) const;
    bool ReadBool(const std::string& name) const;
    std::string ReadString(const std::string& name) const;

    // Writes are stored by Commit; Booleans go out as 1 or 0.
    void WriteInteger(const std::string& name, int32_t value);
    void WriteBool(const std::string& name, bool value);
    void WriteString(const std::string& name, const std::string& value);

    // Stores every write since the last commit. When the file cannot be written,
    // raises Exception "Failed to set data for '<name>'" with the first value of the batch.
    void Commit();

    QString FileName() const;

private:
    void checkReadable() const;

    QString fileName_;
    // Why the file must not be read (not a regular file: a FIFO would block the reader);
    // empty when it may.
    std::string refused_;
    std::unique_ptr<QSettings> settings_;
    std::vector<std::string> uncommitted_;
};

}  // namespace x10
