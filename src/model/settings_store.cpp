#include "model/settings_store.h"

#include "common/errors.h"
#include "common/regular_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace x10 {
namespace {

QString key(const std::string& name)
{
    return QString::fromStdString(name);
}

Exception invalidType(const std::string& name)
{
    return Exception("Invalid data type for '" + name + "'");
}

// Decimal digits with an optional sign, within 32 bits.
bool parseInt32(const QString& text, int32_t& value)
{
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok, 10);
    if (!ok || text.trimmed() != text || text.isEmpty())
        return false;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

// The file holds the clients' password: it is created for its owner alone, and
// the atomic rewrite on every save keeps the mode of the file it replaces.
void createPrivately(const QString& fileName)
{
    const QFileInfo info(fileName);
    QDir().mkpath(info.absolutePath());
    const QByteArray path = QFile::encodeName(fileName);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    ::chmod(path.constData(), 0600);
}

}  // namespace

namespace {

// Qt reads the file as soon as a store is made on it, and a FIFO there would block that
// read for good: a path that is not a regular file is refused before Qt sees it, and the
// store is made on an empty file instead, which it reads and never writes.
std::string refusal(const QString& fileName)
{
    // A folder is refused by Qt itself, as it always was.
    if (QFileInfo(fileName).isDir())
        return {};
    return NotARegularFile(QFile::encodeName(fileName).toStdString()).value_or(std::string());
}

// Where Qt keeps the per-user store of "Brastovel"/"X10Halvorine" on this system.
QString userFileName()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/Brastovel/X10Halvorine.conf";
}

constexpr const char* kNothingThere = "/dev/null";

}  // namespace

SettingsStore::SettingsStore()
    : fileName_(userFileName()), refused_(refusal(fileName_)),
      settings_(refused_.empty() ? std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                               "Brastovel", "X10Halvorine")
                                 : std::make_unique<QSettings>(kNothingThere, QSettings::IniFormat))
{
}

SettingsStore::SettingsStore(const QString& fileName)
    : fileName_(fileName), refused_(refusal(fileName)),
      settings_(std::make_unique<QSettings>(refused_.empty() ? fileName : QString(kNothingThere),
                                            refused_.empty() ? QSettings::NativeFormat : QSettings::IniFormat))
{
}

SettingsStore::~SettingsStore() = default;

QString SettingsStore::FileName() const
{
    return refused_.empty() ? settings_->fileName() : fileName_;
}

void SettingsStore::checkReadable() const
{
    if (!refused_.empty())
        throw Exception("Cannot read the settings file \"" + FileName().toStdString() + "\": it " + refused_);
    if (settings_->status() != QSettings::NoError)
        throw Exception("Cannot read the settings file \"" + FileName().toStdString() + "\"");
}

bool SettingsStore::ValueExists(const std::string& name) const
{
    checkReadable();
    return settings_->contains(key(name));
}

int32_t SettingsStore::ReadInteger(const std::string& name) const
{
    checkReadable();
    const QVariant value = settings_->value(key(name));
    int32_t result = 0;
    switch (value.typeId()) {
    case QMetaType::QString:
        if (parseInt32(value.toString(), result))
            return result;
        break;
    case QMetaType::Int:
        return value.toInt();
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        bool ok = false;
        const qlonglong v = value.toLongLong(&ok);
        if (ok && v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
            return static_cast<int32_t>(v);
        break;
    }
    default:
        break;
    }
    throw invalidType(name);
}

bool SettingsStore::ReadBool(const std::string& name) const
{
    return ReadInteger(name) != 0;
}

std::string SettingsStore::ReadString(const std::string& name) const
{
    checkReadable();
    const QVariant value = settings_->value(key(name));
    // An unquoted text with a comma reads back as a list: not a plain text value.
    if (value.typeId() != QMetaType::QString)
        throw invalidType(name);
    return value.toString().toStdString();
}

void SettingsStore::WriteInteger(const std::string& name, int32_t value)
{
    settings_->setValue(key(name), static_cast<int>(value));
    uncommitted_.push_back(name);
}

void SettingsStore::WriteBool(const std::string& name, bool value)
{
    WriteInteger(name, value ? 1 : 0);
}

void SettingsStore::WriteString(const std::string& name, const std::string& value)
{
    settings_->setValue(key(name), QString::fromStdString(value));
    uncommitted_.push_back(name);
}

void SettingsStore::Commit()
{
    if (uncommitted_.empty())
        return;
    const std::string first = uncommitted_.front();
    uncommitted_.clear();
    if (!refused_.empty())
        throw Exception("Failed to set data for '" + first + "'");
    if (!QFileInfo::exists(FileName()))
        createPrivately(FileName());
    settings_->sync();
    if (settings_->status() != QSettings::NoError || !QFileInfo::exists(FileName()))
        throw Exception("Failed to set data for '" + first + "'");
    ::chmod(QFile::encodeName(FileName()).constData(), 0600);
}

}  // namespace x10
