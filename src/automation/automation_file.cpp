/*
 * Reads and writes the automation file. Reading tells apart a missing file (an empty document), a
 * file refused by the file check and one refused by the document parser; each refusal's message
 * goes into `problem`. Writing turns the document into JSON and replaces the file atomically,
 * unless the path is a symbolic link.
 */
#include "automation/automation_file.h"

#include "automation/document_json.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/regular_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace x10::automation {

std::string AutomationFileBeside(const std::string& settingsFile)
{
    const QFileInfo settings(QString::fromStdString(settingsFile));
    return settings.dir().filePath("automation.json").toStdString();
}

AutomationFileReading ReadAutomationFile(const std::string& path, const std::optional<Location>& location)
{
    AutomationFileReading reading;
    const RegularFileReading file = ReadRegularFile(path, static_cast<size_t>(kMaxDocumentBytes));
    if (file.kind == RegularFileReading::Kind::Missing) {
        // A missing file is no problem: `missing` is set and an empty document is returned, so a
        // first start works without the file.
        reading.missing = true;
        reading.document = AutomationDocument{};
        return reading;
    }
    if (file.kind == RegularFileReading::Kind::Refused) {
        reading.problem = file.problem;
        return reading;
    }
    const QByteArray bytes = QByteArray::fromStdString(file.bytes);
    const DocumentReading document = ReadAutomationDocument(bytes, location);
    if (!document.document) {
        reading.problem = document.error;
        return reading;
    }
    reading.document = document.document;
    return reading;
}

void WriteAutomationFile(const std::string& path, const AutomationDocument& document)
{
    // Renaming over a link would replace the link by a plain file and leave its target
    // at the old revision: refuse, and leave the link as its owner set it.
    struct stat info{};
    // When lstat fails, as for a file not yet there, the write goes ahead; this is how the file is
    // first created.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        throw Exception("Cannot write " + path + ": It is a symbolic link, which the automation file does not follow.");
    const QByteArray bytes = WriteAutomationDocument(document);
    WriteFileAtomically(path, bytes.toStdString());
}

}  // namespace x10::automation
