#include "automation/automation_file.h"

#include "automation/document_json.h"
#include "common/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace x10::automation {

std::string AutomationFileBeside(const std::string& settingsFile)
{
    const QFileInfo settings(QString::fromStdString(settingsFile));
    return settings.dir().filePath("automation.json").toStdString();
}

AutomationFileReading ReadAutomationFile(const std::string& path, const std::optional<Location>& location)
{
    AutomationFileReading reading;
    QFile file(QString::fromStdString(path));
    if (!file.exists()) {
        reading.missing = true;
        reading.document = AutomationDocument{};
        return reading;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        reading.problem = "cannot be read: " + file.errorString().toStdString();
        return reading;
    }
    // Read as large as the file says it is, not as large as allowed: a buffer of the most
    // allowed would be taken (and given back) for a file of a few kB. One byte more than
    // its size tells a file that grew meanwhile.
    const qint64 size = file.size();
    const QByteArray bytes = size > kMaxDocumentBytes ? QByteArray() : file.read(size + 1);
    if (size > kMaxDocumentBytes || bytes.size() > kMaxDocumentBytes) {
        reading.problem = "is larger than " + std::to_string(kMaxDocumentBytes) + " bytes";
        return reading;
    }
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
    const QByteArray bytes = WriteAutomationDocument(document);
    WriteFileAtomically(path, bytes.toStdString());
}

}  // namespace x10::automation
