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
    // One byte more than allowed tells a file that is too large without reading it all.
    const QByteArray bytes = file.read(kMaxDocumentBytes + 1);
    if (bytes.size() > kMaxDocumentBytes) {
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
