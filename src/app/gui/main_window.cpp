/*
 * Builds the Qt window of the program: a header of labels and settings fields, tabs of device slot
 * rows, a sensor tab, and a tray icon with its menus. The widgets write into a LiveSettings only
 * after ShowSettings has handed one over. While ShowSettings fills in the stored values, filling_
 * silences every edit handler and typing limit, so filling never writes back or notifies the core.
 * Interface, COM port and radio edits also go to core_ when one is set. Closing or minimizing
 * hides the window to the tray where there is one; only the tray's exit item ends the program.
 */
#include "app/gui/main_window.h"

#include "app/core.h"
#include "interfaces/interface_list.h"
#include "model/settings.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QScreen>
#include <QSpinBox>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QValidator>

// Where the window comes from a static library (the tests), nothing else pulls its
// pictures' resource object in: this call does.
static void initResources()
{
    // The name must match the resource collection's base name. The constructor calls this, so each
    // window has its pictures before it uses any of them.
    Q_INIT_RESOURCE(resources);
}

namespace x10 {
namespace {

// What the window shows, apart from the values the core fills in. Names in the code
// may change; these texts may not.
const char* const kTitle = "vesperlin.example X10 Halvorine";
const char* const kDescription = "Control up to 60 X10 Devices from your iPhone or iPod Touch!";
const char* const kVersionCaption = "Version:";
const char* const kDriverCaption = "Driver:";
const char* const kInterfaceCaption = "X10 Device:";
const char* const kIpAddressCaption = "Host:";
const char* const kTcpPortCaption = "Port:";
const char* const kComPortCaption = "COM Port:";
const char* const kPasswordCaption = "Password:";
const char* const kRadioCaption = "Radio:";
const char* const kNoRadio = "None";
const char* const kInstructions =
    "INSTRUCTIONS:  Enter the host and port listed here in the Settings application of the iPhone/iPod.";
const char* const kPageTitle = "Device %1-%2";  // first and last slot of the page
const char* const kSlotGroupTitle = "X10 Devices";
const char* const kNameHeading = "Device Name";
const char* const kAddressHeading = "Device ID";
const char* const kTypeHeading = "Device Type";
// In the order of DeviceType.
const QStringList kDeviceTypeNames = {"Power Line", "Radio Frequency"};
const char* const kEnabledText = "Enabled";
const char* const kSensorPageTitle = "Sensors";
const QStringList kSensorHeadings = {"Sensor", "Address", "Kind", "State", "Battery", "Last heard"};
const char* const kSensorNote = "Sensors are added and edited in the web remote's settings.";
const char* const kTrayHint = "X10 Halvorine";  // until the core sets its own
const char* const kShowItem = "&Restore...";
const char* const kOnMenuTitle = "Turn On...";
const char* const kOffMenuTitle = "Turn Off...";
const char* const kDimMenuTitle = "Dim...";
const char* const kBrightenMenuTitle = "Brighten...";
const char* const kHelpItem = "Vesperlin Help";
const char* const kExitItem = "E&xit";
const char* const kNoTrayLogTitle = "  INIT ";
const char* const kNoTrayLogText = "No system tray available: the window minimizes instead of hiding";

// The commands of the tray's device menus, shown as their items' tooltips (the menus send
// On, Off, Dim and Bright, the last two by kDefaultDimAmount).
const char* const kOnCommand = "ON";
const char* const kOffCommand = "OFF";
const char* const kDimCommand = "DIM 10";
const char* const kBrightenCommand = "BRIGHT 10";

// The password field shows every character as "*", whatever the desktop's style.
class StarPasswordStyle : public QProxyStyle {
public:
    // Only the password-character hint is changed; every other hint still comes from the desktop's
    // style underneath.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// A typing limit: the text cannot grow past `limit` characters by typing, while a
// longer text that came from the settings stays whole and can still be shortened.
class TypingLimit : public QValidator {
public:
    // `filling` is true while the window puts stored texts in: those are never refused.
    // `refused`: characters that cannot be typed in.
    TypingLimit(int limit, QLineEdit* edit, const bool* filling, QString refused = {})
        : QValidator(edit), limit_(limit), filling_(filling), refused_(std::move(refused)), accepted_(edit->text())
    {
        // The field's text before an edit; the validator sees the text after it.
        QObject::connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { accepted_ = text; });
    }
    // The growth check is against accepted_, the text before this edit. With a limit of 20 and 20
    // characters already there, typing one more makes 21, which is refused. A stored 25-character
    // text gets in while filling; deleting one character leaves 24, which is not more than 25, so
    // it passes without the limit being checked.
    State validate(QString& input, int&) const override
    {
        // Shortening is always allowed, so that a stored text can be mended.
        if (*filling_ || input.size() <= accepted_.size())
            return Acceptable;
        for (const QChar c : refused_)
            if (input.contains(c))
                return Invalid;
        // Refused characters are only checked when the text grows, so a stored text that holds
        // them is still shown and kept.
        return input.size() <= limit_ ? Acceptable : Invalid;
    }

private:
    int limit_;
    // Points at the window's filling_ flag and is read at each validation, so the flag's current
    // value always counts.
    const bool* filling_;
    QString refused_;
    // Updated on every textChanged, including the changes made while filling, so it always holds
    // what the field shows.
    QString accepted_;
};

// The logo: a picture that opens the help page when clicked.
class ClickableLabel : public QLabel {
public:
    // onClick_ may be empty; then a click does nothing but the normal label handling.
    ClickableLabel(QWidget* parent, std::function<void()> onClick) : QLabel(parent), onClick_(std::move(onClick)) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Only a left-button release runs the action. The base class still gets every release.
        if (event->button() == Qt::LeftButton && onClick_)
            onClick_();
        QLabel::mouseReleaseEvent(event);
    }

private:
    std::function<void()> onClick_;
};

// Places a label at a fixed spot, with no layout. adjustSize fits it to its text. Bold copies the
// current font, so the window font is kept. The name may be empty, as for the column headings.
QLabel* label(QWidget* parent, const char* name, const QString& text, int left, int top, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    if (bold) {
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
    }
    l->move(left, top);
    l->adjustSize();
    return l;
}

// All boxes are 21 pixels high; only their left, top and width vary.
template <typename Widget>
Widget* place(Widget* widget, const QString& name, int left, int top, int width)
{
    widget->setObjectName(name);
    widget->setGeometry(left, top, width, 21);
    return widget;
}

// A pixel size is set, not a point size, so the text fits the fixed pixel positions at any screen
// resolution.
QFont windowFont()
{
    // Tahoma where it is installed, the desktop's sans otherwise; 8 points (11 pixels).
    QFont font = QFontDatabase::families().contains("Tahoma") ? QFont("Tahoma")
                                                              : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(11);
    return font;
}

}  // namespace

// The header and the pages are built before the tray, and the tray is built before any use of
// trayIcon_ or the device menus.
MainWindow::MainWindow()
{
    initResources();
    setObjectName("mainWindow");
    setWindowTitle(HalvorineCore::kApplicationTitle);
    setWindowIcon(QIcon(":/resources/tray.png"));
    setFont(windowFont());
    resize(630, 661);
    // Slightly shorter than the start size, so the window can shrink a little but never so far
    // that the header is cut off.
    setMinimumSize(630, 625);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QWidget(this);
    header->setObjectName("header");
    header->setFixedHeight(161);
    buildHeader(header);
    layout->addWidget(header);
    buildPages();
    layout->addWidget(pages_, 1);
    buildTray();

    // Centres the window on the primary screen's free area. Without a screen it stays where Qt
    // placed it.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

MainWindow::~MainWindow() = default;

void MainWindow::buildHeader(QWidget* header)
{
    auto* logo = new ClickableLabel(header, [this] { openHelp(); });
    logo->setObjectName("logo");
    logo->setGeometry(8, 8, 64, 64);
    logo->setPixmap(QPixmap(":/resources/logo.png"));
    logo->setCursor(Qt::PointingHandCursor);

    QLabel* title = label(header, "title", kTitle, 72, 8);
    QFont titleFont = title->font();
    titleFont.setPixelSize(19);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->adjustSize();
    label(header, "description", kDescription, 72, 32);

    label(header, "versionCaption", kVersionCaption, 75, 52);
    versionLabel_ = label(header, "versionLabel", "", 115, 52, true);
    label(header, "driverCaption", kDriverCaption, 211, 52);
    driverLabel_ = label(header, "driverLabel", "", 249, 52, true);
    label(header, "interfaceCaption", kInterfaceCaption, 402, 52);
    interfaceBox_ = place(new QComboBox(header), "interfaceBox", 464, 48, 145);
    // The box is editable, but only currentIndexChanged is acted on; typed text that matches no
    // item changes nothing.
    interfaceBox_->setEditable(true);
    // The list's positions are the choices' values.
    for (const InterfaceKind& kind : InterfaceKinds())
        interfaceBox_->addItem(kind.windowName);
    // Cm15 is shown until ShowSettings puts in the stored choice.
    interfaceBox_->setCurrentIndex(ToInt(InterfaceChoice::Cm15));
    // The box's index is taken as the choice's value, which relies on items being added in
    // InterfaceKinds order. The choice goes only to the core here, not into settings_.
    QObject::connect(interfaceBox_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!filling_ && core_ != nullptr)
            core_->InterfaceChanged(InterfaceChoiceFromInt(index));
    });

    label(header, "ipAddressCaption", kIpAddressCaption, 88, 76);
    ipAddressLabel_ = label(header, "ipAddressLabel", "", 115, 76, true);
    label(header, "tcpPortCaption", kTcpPortCaption, 220, 76);
    tcpPortBox_ = place(new QSpinBox(header), "tcpPortBox", 249, 72, 57);
    // The whole int range is allowed, so any typed number reaches the handler and is judged by
    // TcpPortRefused instead of being clamped by the box.
    tcpPortBox_->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    tcpPortBox_->setValue(6003);
    QObject::connect(tcpPortBox_, &QSpinBox::valueChanged, this, [this](int value) {
        if (filling_ || settings_ == nullptr)
            return;
        // A port the server could not listen on is not taken: the next start would fail
        // on it. The box says why, and the port kept is the last good one typed.
        const std::string problem = core_ != nullptr ? core_->TcpPortRefused(value) : std::string();
        tcpPortBox_->setToolTip(problem.empty() ? QString()
                                                : QString::fromStdString("Port " + std::to_string(value) + " " +
                                                                         problem + ": not saved"));
        // Set to true while the shown value is refused, and back to false on the next accepted
        // one.
        tcpPortBox_->setProperty("refused", !problem.empty());
        if (problem.empty())
            settings_->SetTcpPortField(value);
    });

    label(header, "comPortCaption", kComPortCaption, 409, 76);
    comPortBox_ = place(new QSpinBox(header), "comPortBox", 464, 72, 57);
    // One digit at most, from 1 to 8. With CorrectToNearestValue, a typed 9 becomes 8 and a typed
    // 0 becomes 1 when editing ends.
    comPortBox_->setRange(1, 8);
    comPortBox_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    if (auto* edit = comPortBox_->findChild<QLineEdit*>())
        edit->setMaxLength(1);
    comPortBox_->setValue(1);
    QObject::connect(comPortBox_, &QSpinBox::valueChanged, this, [this](int value) {
        if (filling_ || settings_ == nullptr)
            return;
        settings_->SetComPort(value);
        if (core_ != nullptr)
            core_->ComPortChanged();
    });

    // The interface radio slots go to beside the main one, and its COM port.
    label(header, "radioCaption", kRadioCaption, 426, 103);
    radioBox_ = place(new QComboBox(header), "radioBox", 464, 99, 100);
    // Unlike interfaceBox_, each item stores its choice as item data, so an index is not a value
    // here. Item 0 is always None.
    radioBox_->addItem(kNoRadio, ToInt(InterfaceChoice::None));
    for (const InterfaceKind& kind : InterfaceKinds())
        if (RadioChoiceFromInt(ToInt(kind.choice)) != InterfaceChoice::None)
            radioBox_->addItem(kind.windowName, ToInt(kind.choice));
    QObject::connect(radioBox_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (filling_ || settings_ == nullptr)
            return;
        // Reads the item's data, not the index, because items were left out.
        settings_->SetRadioInterface(InterfaceChoiceFromInt(radioBox_->itemData(index).toInt()));
        if (core_ != nullptr)
            core_->RadioChanged();
    });
    radioComPortBox_ = place(new QSpinBox(header), "radioComPortBox", 568, 99, 57);
    radioComPortBox_->setRange(1, 8);
    radioComPortBox_->setPrefix("COM");
    radioComPortBox_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    radioComPortBox_->setValue(1);
    QObject::connect(radioComPortBox_, &QSpinBox::valueChanged, this, [this](int value) {
        if (filling_ || settings_ == nullptr)
            return;
        settings_->SetRadioComPort(value);
        if (core_ != nullptr)
            core_->RadioChanged();
    });

    label(header, "passwordCaption", kPasswordCaption, 194, 103);
    // Shows kDefaultPassword until ShowSettings replaces it.
    passwordEdit_ = place(new QLineEdit(kDefaultPassword, header), "passwordEdit", 248, 99, 145);
    passwordEdit_->setEchoMode(QLineEdit::Password);
    // The style is parented to the field so it is deleted with the field; setStyle does not take
    // ownership.
    auto* starStyle = new StarPasswordStyle;
    starStyle->setParent(passwordEdit_);
    passwordEdit_->setStyle(starStyle);
    QObject::connect(passwordEdit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!filling_ && settings_ != nullptr)
            settings_->SetPassword(text.toStdString());
    });

    label(header, "instructions", kInstructions, 72, 127);

    // Chains the header fields, from the TCP port to the password, in that order.
    setTabOrder(tcpPortBox_, comPortBox_);
    setTabOrder(comPortBox_, interfaceBox_);
    setTabOrder(interfaceBox_, radioBox_);
    setTabOrder(radioBox_, radioComPortBox_);
    setTabOrder(radioComPortBox_, passwordEdit_);
}

// Builds kSlotCount / kSlotsPerPage tabs. With 15 slots to a page, for example, page 2 starts at
// slot 16 and is titled "Device 16-30".
void MainWindow::buildPages()
{
    pages_ = new QTabWidget(this);
    pages_->setObjectName("pages");
    for (int page = 1; page <= kSlotCount / kSlotsPerPage; ++page) {
        auto* tab = new QWidget;
        tab->setObjectName(QString("page%1").arg(page));
        const int first = (page - 1) * kSlotsPerPage + 1;
        pages_->addTab(tab, QString(kPageTitle).arg(first).arg(first + kSlotsPerPage - 1));

        auto* group = new QGroupBox(kSlotGroupTitle, tab);
        group->setObjectName(QString("slotGroup%1").arg(page));
        group->setGeometry(0, 8, 601, 417);
        label(group, "", kNameHeading, 8, 24);
        label(group, "", kAddressHeading, 280, 24);
        label(group, "", kTypeHeading, 368, 24);

        std::vector<QWidget*> fields;
        std::vector<QWidget*> checks;
        for (int r = 0; r < kSlotsPerPage; ++r) {
            const int n = first + r;
            // Rows are 24 pixels apart, starting at 48: row 0 is at 48 and row 3 at 120.
            const int top = 48 + 24 * r;
            SlotRow row;
            // Rows are pushed in slot order, so slotRows_[n - 1] is slot n. slotEdited and
            // ShowSettings both depend on this.
            row.name = place(new QLineEdit(group), QString("slotName%1").arg(n), 8, top, 254);
            // The device list parts its fields with ~ and quotes with ": a name cannot hold them.
            row.name->setValidator(new TypingLimit(20, row.name, &filling_, "~\""));
            row.address = place(new QLineEdit(group), QString("slotAddress%1").arg(n), 280, top, 65);
            // An address may be typed up to 3 characters long, with no refused characters.
            row.address->setValidator(new TypingLimit(3, row.address, &filling_));
            row.type = place(new QComboBox(group), QString("slotType%1").arg(n), 368, top, 145);
            row.type->setEditable(true);
            row.type->addItems(kDeviceTypeNames);
            row.enabled = new QCheckBox(kEnabledText, group);
            row.enabled->setObjectName(QString("slotEnabled%1").arg(n));
            row.enabled->setGeometry(520, top + 2, 73, 17);

            // Fills the row with the default slot. This happens before the handlers below are
            // connected, so it never reaches slotEdited.
            const DeviceSlot slot = DefaultSlot(n);
            row.name->setText(QString::fromStdString(slot.Name));
            row.address->setText(QString::fromStdString(slot.Id));
            row.type->setCurrentIndex(ToInt(slot.Type));
            row.enabled->setChecked(slot.Enabled);

            // Each of the four fields saves the whole row when it changes; n is captured by value,
            // once for each row.
            QObject::connect(row.name, &QLineEdit::textChanged, this, [this, n] { slotEdited(n); });
            QObject::connect(row.address, &QLineEdit::textChanged, this, [this, n] { slotEdited(n); });
            QObject::connect(row.type, &QComboBox::currentIndexChanged, this, [this, n] { slotEdited(n); });
            QObject::connect(row.enabled, &QCheckBox::toggled, this, [this, n] { slotEdited(n); });
            slotRows_.push_back(row);
            fields.insert(fields.end(), {row.name, row.address, row.type});
            checks.push_back(row.enabled);
        }
        // Row by row through the fields, then down the check boxes.
        fields.insert(fields.end(), checks.begin(), checks.end());
        // Each tab gets its own chain; the chain does not cross into the next page.
        for (size_t i = 1; i < fields.size(); ++i)
            setTabOrder(fields[i - 1], fields[i]);
    }
    // The sensor tab is added after all device tabs, so index 0 is always the first device page.
    buildSensorPage();
}

void MainWindow::buildSensorPage()
{
    auto* tab = new QWidget;
    tab->setObjectName("sensorPage");
    pages_->addTab(tab, kSensorPageTitle);
    sensorList_ = new QTreeWidget(tab);
    sensorList_->setObjectName("sensorList");
    sensorList_->setGeometry(0, 8, 601, 390);
    sensorList_->setRootIsDecorated(false);
    sensorList_->setHeaderLabels(kSensorHeadings);
    sensorList_->setColumnWidth(0, 150);
    // Columns 1 to 4 get 70 pixels; the last column, "Last heard", keeps its default width.
    for (int column = 1; column < 5; ++column)
        sensorList_->setColumnWidth(column, 70);
    label(tab, "sensorNote", kSensorNote, 0, 404);
}

namespace {

// A value outside the four kinds gives an empty cell.
QString sensorKindText(SensorKind kind)
{
    switch (kind) {
    case SensorKind::Door: return "Door";
    case SensorKind::Motion: return "Motion";
    case SensorKind::Keyfob: return "Keyfob";
    case SensorKind::Console: return "Console";
    }
    return {};
}

// Converts to local time, to the minute.
QString localTime(std::chrono::sys_seconds time)
{
    return QDateTime::fromSecsSinceEpoch(time.time_since_epoch().count()).toString("yyyy-MM-dd HH:mm");
}

// "Open", "Motion", a remote's last button ("arm_away_min" as "Arm away min"), or
// "Not heard since ..." for a silent one.
QString sensorStateText(const SensorStatus& sensor)
{
    if (sensor.silent)
        return "Not heard since " + localTime(sensor.silentSince);
    // The state is preferred; a remote without one shows its last function instead. Both empty
    // gives an empty cell.
    QString text = QString::fromStdString(sensor.state.empty() ? sensor.function : sensor.state).replace('_', ' ');
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

}  // namespace

// Clears and rebuilds the whole list at each call, so any selection and scroll position are lost.
// The items are owned by sensorList_.
void MainWindow::ShowSensors(const std::vector<SensorStatus>& sensors)
{
    sensorList_->clear();
    for (const SensorStatus& sensor : sensors) {
        auto* item = new QTreeWidgetItem(sensorList_);
        item->setText(0, QString::fromStdString(sensor.entry.name));
        item->setText(1, QString::fromStdString(sensor.entry.address));
        item->setText(2, sensorKindText(sensor.entry.kind));
        item->setText(3, sensorStateText(sensor));
        // A sensor never heard shows no battery value, not "OK".
        item->setText(4, !sensor.lastHeard ? QString() : sensor.batteryLow ? "Low" : "OK");
        item->setText(5, sensor.lastHeard ? localTime(*sensor.lastHeard) : "Never");
    }
}

// n is the 1-based slot number. Nothing is written until ShowSettings has set settings_, or while
// it is filling.
void MainWindow::slotEdited(int n)
{
    if (filling_ || settings_ == nullptr)
        return;
    const SlotRow& row = slotRows_[static_cast<size_t>(n - 1)];
    // From the stored slot, so the fields the window does not show (the module) stay.
    DeviceSlot slot = settings_->Slot(n);
    slot.Name = row.name->text().toStdString();
    slot.Id = row.address->text().toStdString();
    // The type is the combo's index, which relies on kDeviceTypeNames being in DeviceType order.
    slot.Type = DeviceTypeFromInt(row.type->currentIndex());
    slot.Enabled = row.enabled->isChecked();
    settings_->SetSlot(n, slot);
}

// The device submenus stay empty until BuildTrayMenus fills them.
void MainWindow::buildTray()
{
    trayIcon_ = new QSystemTrayIcon(QIcon(":/resources/tray.png"), this);
    trayIcon_->setObjectName("trayIcon");
    trayIcon_->setToolTip(kTrayHint);

    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName("trayMenu");
    QAction* show = trayMenu_->addAction(kShowItem);
    show->setObjectName("showAction");
    QObject::connect(show, &QAction::triggered, this, [this] { showWindow(); });
    trayMenu_->addSeparator();
    onMenu_ = trayMenu_->addMenu(kOnMenuTitle);
    onMenu_->setObjectName("onMenu");
    offMenu_ = trayMenu_->addMenu(kOffMenuTitle);
    offMenu_->setObjectName("offMenu");
    dimMenu_ = trayMenu_->addMenu(kDimMenuTitle);
    dimMenu_->setObjectName("dimMenu");
    brightenMenu_ = trayMenu_->addMenu(kBrightenMenuTitle);
    brightenMenu_->setObjectName("brightenMenu");
    trayMenu_->addSeparator();
    QAction* help = trayMenu_->addAction(kHelpItem);
    help->setObjectName("helpAction");
    QObject::connect(help, &QAction::triggered, this, [this] { openHelp(); });
    trayMenu_->addSeparator();
    QAction* exit = trayMenu_->addAction(kExitItem);
    exit->setObjectName("exitAction");
    QObject::connect(exit, &QAction::triggered, this, [this] { exitProgram(); });
    trayIcon_->setContextMenu(trayMenu_);

    // A single click does nothing; a double click toggles between hidden and shown.
    QObject::connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::DoubleClick)
            return;
        if (isVisible())
            hideToTray();
        else
            showWindow();
    });
}

bool MainWindow::trayAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::ShowFirstDevicePage()
{
    pages_->setCurrentIndex(0);
}

void MainWindow::SetTrayHint(const std::string& hint)
{
    trayIcon_->setToolTip(QString::fromStdString(hint));
}

// With no tray, the icon is never shown. With no core_ either, not even the log entry is written.
void MainWindow::ShowTrayIcon()
{
    if (trayAvailable()) {
        trayIcon_->show();
    } else if (core_ != nullptr) {
        // Hiding would leave no way back: the window minimises normally instead.
        core_->Log().AddLogEntry(kNoTrayLogTitle, kNoTrayLogText);
    }
}

// adjustSize widens the fixed-position label to fit its new text; the same holds for the two
// setters below.
void MainWindow::SetVersionLabel(const std::string& text)
{
    versionLabel_->setText(QString::fromStdString(text));
    versionLabel_->adjustSize();
}

void MainWindow::SetIpAddressLabel(const std::string& text)
{
    ipAddressLabel_->setText(QString::fromStdString(text));
    ipAddressLabel_->adjustSize();
}

void MainWindow::SetDriverLabel(const std::string& text)
{
    driverLabel_->setText(QString::fromStdString(text));
    driverLabel_->adjustSize();
}

// Keeps a pointer to the settings, which every later edit writes through. filling_ is held true
// across all the setters, so no handler saves or tells the core anything.
void MainWindow::ShowSettings(LiveSettings& settings)
{
    settings_ = &settings;
    filling_ = true;
    tcpPortBox_->setValue(settings.TcpPortField());
    comPortBox_->setValue(settings.ComPort());
    interfaceBox_->setCurrentIndex(ToInt(settings.Interface()));
    // findData gives -1 for a radio that is not listed; max turns that into 0, which is None.
    radioBox_->setCurrentIndex(std::max(0, radioBox_->findData(ToInt(settings.RadioInterface()))));
    radioComPortBox_->setValue(settings.RadioComPort());
    passwordEdit_->setText(QString::fromStdString(settings.Password()));
    for (int n = 1; n <= kSlotCount; ++n) {
        const DeviceSlot slot = settings.Slot(n);
        SlotRow& row = slotRows_[static_cast<size_t>(n - 1)];
        row.name->setText(QString::fromStdString(slot.Name));
        row.address->setText(QString::fromStdString(slot.Id));
        row.type->setCurrentIndex(ToInt(slot.Type));
        row.enabled->setChecked(slot.Enabled);
    }
    filling_ = false;
}

// Adds each device to all four submenus and never removes anything, which matches being built once
// at start-up.
void MainWindow::BuildTrayMenus(const std::vector<TrayDevice>& devices)
{
    const struct {
        QMenu* menu;
        const char* command;
        X10Function function;
    } menus[] = {{onMenu_, kOnCommand, X10Function::On},
                 {offMenu_, kOffCommand, X10Function::Off},
                 {dimMenu_, kDimCommand, X10Function::Dim},
                 {brightenMenu_, kBrightenCommand, X10Function::Bright}};
    for (const auto& [menu, command, function] : menus) {
        for (const TrayDevice& device : devices) {
            QAction* item = menu->addAction(QString::fromStdString(device.name));
            item->setData(device.slot);
            item->setToolTip(command);
            const int slot = device.slot;
            QObject::connect(item, &QAction::triggered, this,
                             [this, slot, function = function] { sendDeviceCommand(slot, function); });
        }
    }
}

// Without a core, the click is dropped.
void MainWindow::sendDeviceCommand(int slot, X10Function function)
{
    if (core_ == nullptr)
        return;
    try {
        core_->DeviceMenuItemClick(slot, function);
    } catch (const std::exception& e) {
        // What the dispatch does not handle itself is reported like any failed handler.
        ShowMessage(e.what(), "", Icon::Error);
    }
}

void MainWindow::hideToTray()
{
    // Without a tray, hiding would leave no way back, so the window is only minimized.
    if (trayAvailable()) {
        hide();
    } else {
        showMinimized();
    }
}

void MainWindow::MinimizeToTray()
{
    // Marks the window as hidden since start-up; showWindow clears the mark.
    hiddenAtStart_ = true;
    hideToTray();
}

void MainWindow::showWindow()
{
    hiddenAtStart_ = false;
    // showNormal brings the window back from both hidden and minimized; raise and activateWindow
    // put it in front.
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::BringToFront()
{
    showWindow();
}

void MainWindow::openHelp()
{
    QDesktopServices::openUrl(QUrl(kHelpUrl));
}

void MainWindow::exitProgram()
{
    // exit, not quit: quit asks the windows to close first, and closing only hides this one.
    QCoreApplication::exit(0);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides the program; "E&xit" in the tray menu ends it.
    event->ignore();
    hideToTray();
}

void MainWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // With a tray, minimizing becomes hiding. Without one, the window stays minimized.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && trayAvailable())
        hide();
}

DisplayInfo MainWindow::Display() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, every field is zero.
    if (screen == nullptr)
        return {};
    return DisplayInfo{screen->size().width(), screen->size().height(), screen->depth()};
}

void MainWindow::ShowMessage(const std::string& text, const std::string& caption, Icon icon)
{
    // When boxHandler_ is set, it takes the place of the box entirely and nothing is shown.
    if (boxHandler_) {
        boxHandler_(text, caption, icon);
        return;
    }
    // When the window is hidden, the box has no parent, so it still appears on its own instead of
    // beneath a hidden window.
    const QString title = caption.empty() ? QString(HalvorineCore::kApplicationTitle) : QString::fromStdString(caption);
    if (icon == Icon::Error)
        QMessageBox::critical(isVisible() ? this : nullptr, title, QString::fromStdString(text));
    else
        QMessageBox::information(isVisible() ? this : nullptr, title, QString::fromStdString(text));
}

}  // namespace x10
