#include "app/gui/main_window.h"

#include "app/core.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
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
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QValidator>

// The pictures live in this static library's resources, which need a hand to be linked in.
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace x10 {
namespace {

const char* const kTitle = "vesperlin.example X10 Halvorine";

// The password field shows every character as "*", whatever the desktop's style.
class StarPasswordStyle : public QProxyStyle {
public:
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
    TypingLimit(int limit, QLineEdit* edit, const bool* filling)
        : QValidator(edit), limit_(limit), filling_(filling), accepted_(edit->text())
    {
        // The field's text before an edit; the validator sees the text after it.
        QObject::connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { accepted_ = text; });
    }
    State validate(QString& input, int&) const override
    {
        return *filling_ || input.size() <= limit_ || input.size() <= accepted_.size() ? Acceptable : Invalid;
    }

private:
    int limit_;
    const bool* filling_;
    QString accepted_;
};

// The logo: a picture that runs the help handler when clicked.
class ClickableLabel : public QLabel {
public:
    ClickableLabel(QWidget* parent, std::function<void()> onClick) : QLabel(parent), onClick_(std::move(onClick)) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && onClick_)
            onClick_();
        QLabel::mouseReleaseEvent(event);
    }

private:
    std::function<void()> onClick_;
};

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

template <typename Widget>
Widget* place(Widget* widget, const QString& name, int left, int top, int width)
{
    widget->setObjectName(name);
    widget->setGeometry(left, top, width, 21);
    return widget;
}

QFont windowFont()
{
    // Tahoma where it is installed, the desktop's sans otherwise; 8 points (11 pixels).
    QFont font = QFontDatabase::families().contains("Tahoma") ? QFont("Tahoma")
                                                              : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(11);
    return font;
}

}  // namespace

TfrmX10Halvorine::TfrmX10Halvorine()
{
    initResources();
    setObjectName("frmX10Halvorine");
    setWindowTitle(HalvorineCore::kApplicationTitle);
    setWindowIcon(QIcon(":/resources/tray.png"));
    setFont(windowFont());
    resize(630, 661);
    setMinimumSize(630, 625);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QWidget(this);
    header->setObjectName("pnlHeader");
    header->setFixedHeight(161);
    buildHeader(header);
    layout->addWidget(header);
    buildPages();
    layout->addWidget(pages_, 1);
    buildTray();

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TfrmX10Halvorine::~TfrmX10Halvorine() = default;

void TfrmX10Halvorine::buildHeader(QWidget* header)
{
    auto* logo = new ClickableLabel(header, [this] { mniHelpClick(); });
    logo->setObjectName("imgLogo");
    logo->setGeometry(8, 8, 64, 64);
    logo->setPixmap(QPixmap(":/resources/logo.png"));
    logo->setCursor(Qt::PointingHandCursor);

    QLabel* title = label(header, "lblTitle", kTitle, 72, 8);
    QFont titleFont = title->font();
    titleFont.setPixelSize(19);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->adjustSize();
    label(header, "lblDescription", "Control up to 60 X10 Devices from your iPhone or iPod Touch!", 72, 32);

    label(header, "lvlversionLabel", "Version:", 75, 52);
    lblVersion_ = label(header, "lblVersion", "", 115, 52, true);
    label(header, "lblDriverLabel", "Driver:", 211, 52);
    lblDriver_ = label(header, "lblDriver", "", 249, 52, true);
    label(header, "lblDeviceLabel", "X10 Device:", 402, 52);
    cboX10Device_ = place(new QComboBox(header), "cboX10Device", 464, 48, 145);
    cboX10Device_->setEditable(true);
    cboX10Device_->addItems({"CM11A/CM12A (COM)", "CM15A/CM19A (USB)", "CM17 Firecracker"});
    cboX10Device_->setCurrentIndex(kInterfaceUSB);
    QObject::connect(cboX10Device_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!filling_ && core_ != nullptr)
            core_->InterfaceChanged(index);
    });

    label(header, "lblIpAddressLabel", "Host:", 88, 76);
    lblIpAddress_ = label(header, "lblIpAddress", "", 115, 76, true);
    label(header, "lblPort", "Port:", 220, 76);
    spnPort_ = place(new QSpinBox(header), "spnPort", 249, 72, 57);
    spnPort_->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    spnPort_->setValue(6003);
    QObject::connect(spnPort_, &QSpinBox::valueChanged, this, [this](int value) {
        if (!filling_ && settings_ != nullptr)
            settings_->SetTcpPortField(value);
    });

    label(header, "lblComPortLabel", "COM Port:", 409, 76);
    spnComPort_ = place(new QSpinBox(header), "spnComPort", 464, 72, 57);
    spnComPort_->setRange(1, 8);
    spnComPort_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    if (auto* edit = spnComPort_->findChild<QLineEdit*>())
        edit->setMaxLength(1);
    spnComPort_->setValue(1);
    QObject::connect(spnComPort_, &QSpinBox::valueChanged, this, [this](int value) {
        if (filling_ || settings_ == nullptr)
            return;
        settings_->SetComPort(value);
        if (core_ != nullptr)
            core_->ComPortChanged();
    });

    label(header, "lblPassword", "Password:", 194, 103);
    txtPassword_ = place(new QLineEdit("lanterns5086", header), "txtPassword", 248, 99, 145);
    txtPassword_->setEchoMode(QLineEdit::Password);
    auto* starStyle = new StarPasswordStyle;
    starStyle->setParent(txtPassword_);
    txtPassword_->setStyle(starStyle);
    QObject::connect(txtPassword_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!filling_ && settings_ != nullptr)
            settings_->SetPassword(text.toStdString());
    });

    label(header, "lblInstructions",
          "INSTRUCTIONS:  Enter the host and port listed here in the Settings application of the iPhone/iPod.", 72,
          127);

    setTabOrder(spnPort_, spnComPort_);
    setTabOrder(spnComPort_, cboX10Device_);
    setTabOrder(cboX10Device_, txtPassword_);
}

void TfrmX10Halvorine::buildPages()
{
    pages_ = new QTabWidget(this);
    pages_->setObjectName("JvPageControl");
    for (int page = 1; page <= kSlotCount / kSlotsPerPage; ++page) {
        auto* tab = new QWidget;
        tab->setObjectName(QString("tsPage%1").arg(page));
        const int first = (page - 1) * kSlotsPerPage + 1;
        pages_->addTab(tab, QString("Device %1-%2").arg(first).arg(first + kSlotsPerPage - 1));

        auto* group = new QGroupBox("X10 Devices", tab);
        group->setObjectName(QString("grpDevices%1").arg(page));
        group->setGeometry(0, 8, 601, 417);
        label(group, "", "Device Name", 8, 24);
        label(group, "", "Device ID", 280, 24);
        label(group, "", "Device Type", 368, 24);

        std::vector<QWidget*> fields;
        std::vector<QWidget*> checks;
        for (int r = 0; r < kSlotsPerPage; ++r) {
            const int n = first + r;
            const int top = 48 + 24 * r;
            Row row;
            row.name = place(new QLineEdit(group), QString("edtDeviceName%1").arg(n), 8, top, 254);
            row.name->setValidator(new TypingLimit(20, row.name, &filling_));
            row.id = place(new QLineEdit(group), QString("edtDeviceId%1").arg(n), 280, top, 65);
            row.id->setValidator(new TypingLimit(3, row.id, &filling_));
            row.type = place(new QComboBox(group), QString("cboDeviceType%1").arg(n), 368, top, 145);
            row.type->setEditable(true);
            row.type->addItems({"Power Line", "Radio Frequency"});
            row.enabled = new QCheckBox("Enabled", group);
            row.enabled->setObjectName(QString("chkEnabled%1").arg(n));
            row.enabled->setGeometry(520, top + 2, 73, 17);

            const DeviceSlot slot = DefaultSlot(n);
            row.name->setText(QString::fromStdString(slot.Name));
            row.id->setText(QString::fromStdString(slot.Id));
            row.type->setCurrentIndex(slot.Type);
            row.enabled->setChecked(slot.Enabled);

            QObject::connect(row.name, &QLineEdit::textChanged, this, [this, n] { slotEdited(n); });
            QObject::connect(row.id, &QLineEdit::textChanged, this, [this, n] { slotEdited(n); });
            QObject::connect(row.type, &QComboBox::currentIndexChanged, this, [this, n] { slotEdited(n); });
            QObject::connect(row.enabled, &QCheckBox::toggled, this, [this, n] { slotEdited(n); });
            rows_.push_back(row);
            fields.insert(fields.end(), {row.name, row.id, row.type});
            checks.push_back(row.enabled);
        }
        // Row by row through the fields, then down the check boxes.
        fields.insert(fields.end(), checks.begin(), checks.end());
        for (size_t i = 1; i < fields.size(); ++i)
            setTabOrder(fields[i - 1], fields[i]);
    }
}

void TfrmX10Halvorine::slotEdited(int n)
{
    if (filling_ || settings_ == nullptr)
        return;
    const Row& row = rows_[static_cast<size_t>(n - 1)];
    // From the stored slot, so the fields the window does not show (the module) stay.
    DeviceSlot slot = settings_->Slot(n);
    slot.Name = row.name->text().toStdString();
    slot.Id = row.id->text().toStdString();
    slot.Type = row.type->currentIndex();
    slot.Enabled = row.enabled->isChecked();
    settings_->SetSlot(n, slot);
}

void TfrmX10Halvorine::buildTray()
{
    trayIcon_ = new QSystemTrayIcon(QIcon(":/resources/tray.png"), this);
    trayIcon_->setObjectName("JvTrayIcon");
    trayIcon_->setToolTip("X10 Halvorine");

    popTray_ = new QMenu(this);
    popTray_->setObjectName("popTray");
    QAction* show = popTray_->addAction("&Restore...");
    show->setObjectName("mniShow");
    QObject::connect(show, &QAction::triggered, this, [this] { mniShowClick(); });
    popTray_->addSeparator()->setObjectName("N2");
    mnuOn_ = popTray_->addMenu("Turn On...");
    mnuOn_->setObjectName("mnuOn");
    mnuOff_ = popTray_->addMenu("Turn Off...");
    mnuOff_->setObjectName("mnuOff");
    mnuDim_ = popTray_->addMenu("Dim...");
    mnuDim_->setObjectName("mnuDim");
    mnuBrighten_ = popTray_->addMenu("Brighten...");
    mnuBrighten_->setObjectName("mnuBrighten");
    popTray_->addSeparator()->setObjectName("N3");
    QAction* help = popTray_->addAction("Vesperlin Help");
    help->setObjectName("mniHelp");
    QObject::connect(help, &QAction::triggered, this, [this] { mniHelpClick(); });
    popTray_->addSeparator()->setObjectName("N1");
    QAction* exit = popTray_->addAction("E&xit");
    exit->setObjectName("mniExit");
    QObject::connect(exit, &QAction::triggered, this, [this] { mniExitClick(); });
    trayIcon_->setContextMenu(popTray_);

    QObject::connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::DoubleClick)
            return;
        if (isVisible())
            hideToTray();
        else
            mniShowClick();
    });
}

bool TfrmX10Halvorine::trayAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TfrmX10Halvorine::ShowFirstDevicePage()
{
    pages_->setCurrentIndex(0);
}

void TfrmX10Halvorine::SetTrayHint(const std::string& hint)
{
    trayIcon_->setToolTip(QString::fromStdString(hint));
}

void TfrmX10Halvorine::ShowTrayIcon()
{
    if (trayAvailable()) {
        trayIcon_->show();
    } else if (core_ != nullptr) {
        // Hiding would leave no way back: the window minimises normally instead.
        core_->Log().AddLogEntry("  INIT ", "No system tray available: the window minimizes instead of hiding");
    }
}

void TfrmX10Halvorine::SetVersionLabel(const std::string& text)
{
    lblVersion_->setText(QString::fromStdString(text));
    lblVersion_->adjustSize();
}

void TfrmX10Halvorine::SetIpAddressLabel(const std::string& text)
{
    lblIpAddress_->setText(QString::fromStdString(text));
    lblIpAddress_->adjustSize();
}

void TfrmX10Halvorine::SetDriverLabel(const std::string& text)
{
    lblDriver_->setText(QString::fromStdString(text));
    lblDriver_->adjustSize();
}

void TfrmX10Halvorine::ShowSettings(LiveSettings& settings)
{
    settings_ = &settings;
    filling_ = true;
    spnPort_->setValue(settings.TcpPortField());
    spnComPort_->setValue(settings.ComPort());
    cboX10Device_->setCurrentIndex(settings.InterfaceIndex());
    txtPassword_->setText(QString::fromStdString(settings.Password()));
    for (int n = 1; n <= kSlotCount; ++n) {
        const DeviceSlot slot = settings.Slot(n);
        Row& row = rows_[static_cast<size_t>(n - 1)];
        row.name->setText(QString::fromStdString(slot.Name));
        row.id->setText(QString::fromStdString(slot.Id));
        row.type->setCurrentIndex(slot.Type);
        row.enabled->setChecked(slot.Enabled);
    }
    filling_ = false;
}

void TfrmX10Halvorine::BuildTrayMenus(const std::vector<TrayDevice>& devices)
{
    const std::pair<QMenu*, const char*> menus[] = {
        {mnuOn_, "ON"}, {mnuOff_, "OFF"}, {mnuDim_, "DIM 10"}, {mnuBrighten_, "BRIGHT 10"}};
    for (const auto& [menu, command] : menus) {
        for (const TrayDevice& device : devices) {
            QAction* item = menu->addAction(QString::fromStdString(device.name));
            item->setData(device.slot);
            item->setToolTip(command);
            const std::string hint = command;
            const int slot = device.slot;
            QObject::connect(item, &QAction::triggered, this, [this, slot, hint] { DeviceMenuItemClick(slot, hint); });
        }
    }
}

void TfrmX10Halvorine::DeviceMenuItemClick(int slot, const std::string& command)
{
    if (core_ == nullptr)
        return;
    try {
        core_->DeviceMenuItemClick(slot, command);
    } catch (const std::exception& e) {
        // What the dispatch does not handle itself is reported like any failed handler.
        ShowMessage(e.what(), "", Icon::Error);
    }
}

void TfrmX10Halvorine::hideToTray()
{
    if (trayAvailable()) {
        hide();
    } else {
        showMinimized();
    }
}

void TfrmX10Halvorine::MinimizeToTray()
{
    hiddenAtStart_ = true;
    hideToTray();
}

void TfrmX10Halvorine::mniShowClick()
{
    hiddenAtStart_ = false;
    showNormal();
    raise();
    activateWindow();
}

void TfrmX10Halvorine::BringToFront()
{
    mniShowClick();
}

void TfrmX10Halvorine::mniHelpClick()
{
    QDesktopServices::openUrl(QUrl(kHelpUrl));
}

void TfrmX10Halvorine::mniExitClick()
{
    // exit, not quit: quit asks the windows to close first, and closing only hides this one.
    QCoreApplication::exit(0);
}

void TfrmX10Halvorine::closeEvent(QCloseEvent* event)
{
    // Closing only hides the program; "E&xit" in the tray menu ends it.
    event->ignore();
    hideToTray();
}

void TfrmX10Halvorine::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && trayAvailable())
        hide();
}

DisplayInfo TfrmX10Halvorine::Display() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return {};
    return DisplayInfo{screen->size().width(), screen->size().height(), screen->depth()};
}

void TfrmX10Halvorine::ShowMessage(const std::string& text, const std::string& caption, Icon icon)
{
    if (boxHandler_) {
        boxHandler_(text, caption, icon);
        return;
    }
    const QString title = caption.empty() ? QString(HalvorineCore::kApplicationTitle) : QString::fromStdString(caption);
    if (icon == Icon::Error)
        QMessageBox::critical(isVisible() ? this : nullptr, title, QString::fromStdString(text));
    else
        QMessageBox::information(isVisible() ? this : nullptr, title, QString::fromStdString(text));
}

}  // namespace x10
