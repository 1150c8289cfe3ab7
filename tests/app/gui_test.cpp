// The window and tray on the offscreen platform, over a real core.

#include "app/core.h"
#include "interfaces/cm11/cm11_interface.h"
#include "interfaces/cm17/cm17_interface.h"
#include "app/gui/main_window.h"
#include "cm11sim/cm11_simulator.h"
#include "model/settings_store.h"
#include "support/test_client.h"
#include "support/test_core.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace x10 {

// Failures show a slot's fields, not its bytes.
void PrintTo(const DeviceSlot& slot, std::ostream* out)
{
    *out << "{" << slot.Name << ", " << slot.Id << ", type " << ToInt(slot.Type) << ", enabled " << slot.Enabled
         << ", module " << ToInt(slot.Module) << "}";
}

namespace {

using namespace x10test;
using namespace std::chrono_literals;

// Each test gets a QApplication from SetUp. start() builds the window, collects the texts of any
// message boxes into boxes_, and starts a real core with the given settings text. TearDown stops
// the server before destroying the window, and destroys the window before the application that its
// widgets need.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override { app_ = MakeTestApplication<QApplication>(); }
    void TearDown() override
    {
        server_.Stop();
        window_.reset();
        app_.reset();
    }

    void start(const std::string& settings = "")
    {
        window_ = std::make_unique<MainWindow>();
        // Message boxes are caught rather than shown. Only their text is kept, so a test can check
        // that none appeared.
        window_->SetBoxHandler([this](const std::string& text, const std::string&, FrontEnd::Icon) {
            boxes_.push_back(text);
        });
        // The callback hands the core to the window while Start runs. The TCP port the core
        // listens on is kept so tests can connect or compare against it.
        core_ = &server_.Start(*window_, settings, [this](HalvorineCore& core) { window_->SetCore(&core); });
        port_ = server_.Port();
        window_->show();
    }

    template <typename Widget>
    Widget* find(const QString& name) const
    {
        // Looks the object up by name anywhere under the window. When none is found, it records a
        // failure naming the object and returns nullptr.
        auto* widget = window_->findChild<Widget*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }

    // The tray's submenus are found by object name under the tray menu. The result is nullptr when
    // no such submenu exists.
    QMenu* submenu(const char* name) const { return window_->TrayMenu()->findChild<QMenu*>(name); }

    std::unique_ptr<QApplication> app_;
    std::unique_ptr<MainWindow> window_;
    TestCore server_;
    HalvorineCore* core_ = nullptr;
    int port_ = 0;
    std::vector<std::string> boxes_;
};

TEST_F(GuiTest, EveryControlWithItsDefault)
{
    // No settings text, so every control should show its default.
    start();
    EXPECT_EQ(window_->windowTitle(), "Vesperlin X10 Halvorine");
    EXPECT_EQ(window_->minimumSize(), QSize(630, 625));
    EXPECT_EQ(find<QLabel>("driverLabel")->text(), "CM17 Firecracker");
    EXPECT_EQ(find<QLabel>("versionLabel")->text(), "1.3.0.91");
    EXPECT_EQ(find<QLabel>("title")->text(), "vesperlin.example X10 Halvorine");
    EXPECT_EQ(find<QLabel>("logo")->pixmap().size(), QSize(64, 64));
    EXPECT_EQ(find<QSpinBox>("tcpPortBox")->value(), port_);
    EXPECT_EQ(find<QSpinBox>("comPortBox")->value(), 1);
    // The interface box defaults to its second item, which is the USB controller.
    EXPECT_EQ(find<QComboBox>("interfaceBox")->currentIndex(), 1);
    EXPECT_EQ(find<QComboBox>("interfaceBox")->currentText(), "CM15A/CM19A (USB)");
    auto* password = find<QLineEdit>("passwordEdit");
    EXPECT_EQ(password->text(), "lanterns5086");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), '*');

    auto* pages = find<QTabWidget>("pages");
    ASSERT_EQ(pages->count(), 5);
    EXPECT_EQ(pages->tabText(0), "Device 1-15");
    EXPECT_EQ(pages->tabText(3), "Device 46-60");
    EXPECT_EQ(pages->tabText(4), "Sensors");
    EXPECT_EQ(find<QTreeWidget>("sensorList")->topLevelItemCount(), 0);
    EXPECT_EQ(pages->currentIndex(), 0);
    // kSlotCount slots are spread over four pages, 15 to a page. Each row must match DefaultSlot,
    // and only slots 1 to 5 start enabled.
    for (int n = 1; n <= kSlotCount; ++n) {
        const DeviceSlot slot = DefaultSlot(n);
        EXPECT_EQ(find<QLineEdit>(QString("slotName%1").arg(n))->text().toStdString(), slot.Name);
        EXPECT_EQ(find<QLineEdit>(QString("slotAddress%1").arg(n))->text().toStdString(), slot.Id);
        EXPECT_EQ(find<QComboBox>(QString("slotType%1").arg(n))->currentIndex(), 0);
        EXPECT_EQ(find<QCheckBox>(QString("slotEnabled%1").arg(n))->isChecked(), n <= 5);
    }
    EXPECT_EQ(find<QLineEdit>("slotAddress53")->text(), "H3");
    // Slot 38 is on the third page, which starts at slot 31, so it sits on row 38 - 31 = 7. Its
    // top is 48 + 24 * 7.
    EXPECT_EQ(find<QLineEdit>("slotName38")->geometry(), QRect(8, 48 + 24 * 7, 254, 21));
    // Slot 16 is the first row of the second page.
    EXPECT_EQ(find<QCheckBox>("slotEnabled16")->geometry().topLeft(), QPoint(520, 50));
}

// Every fixed text of the window as built, found by walking its objects rather than by
// name, so that renaming code or objects cannot change one unseen. Each text once, in
// the order of first appearance; the values the core fills in come after this.
TEST_F(GuiTest, EveryFixedTextByteForByte)
{
    // The window is built without a core, so only texts set when the window is built appear.
    window_ = std::make_unique<MainWindow>();
    std::vector<std::string> texts;
    const auto add = [&texts](const char* kind, const QString& text) {
        // Each entry is prefixed with its kind, so the same text in a label and a menu item counts
        // twice. Empty texts and repeats are skipped, and first appearance fixes the order.
        const std::string entry = kind + (": " + text.toStdString());
        if (!text.isEmpty() && std::find(texts.begin(), texts.end(), entry) == texts.end())
            texts.push_back(entry);
    };
    add("window", window_->windowTitle());
    for (QObject* object : window_->findChildren<QObject*>()) {
        if (auto* widget = qobject_cast<QWidget*>(object))
            add("tooltip", widget->toolTip());
        if (auto* label = qobject_cast<QLabel*>(object)) {
            add("label", label->text());
        } else if (auto* group = qobject_cast<QGroupBox*>(object)) {
            add("group", group->title());
        } else if (auto* button = qobject_cast<QAbstractButton*>(object)) {
            add("button", button->text());
        } else if (auto* box = qobject_cast<QComboBox*>(object)) {
            QStringList items;
            for (int i = 0; i < box->count(); ++i)
                items << box->itemText(i);
            // A combo's items are joined into one entry, so their order is checked as well as
            // their text.
            add("items", items.join(" | "));
        } else if (auto* tabs = qobject_cast<QTabWidget*>(object)) {
            for (int i = 0; i < tabs->count(); ++i)
                add("tab", tabs->tabText(i));
        } else if (auto* menu = qobject_cast<QMenu*>(object)) {
            add("menu", menu->title());
            // The tray menu's own title is empty and skipped, but its items are kept. Without a
            // core, the submenus add only their titles.
            for (QAction* action : menu->actions())
                add("item", action->text());
        } else if (auto* tree = qobject_cast<QTreeWidget*>(object)) {
            QStringList headings;
            for (int i = 0; i < tree->columnCount(); ++i)
                headings << tree->headerItem()->text(i);
            add("headings", headings.join(" | "));
        } else if (auto* tray = qobject_cast<QSystemTrayIcon*>(object)) {
            add("tray", tray->toolTip());
        }
    }
    EXPECT_EQ(texts, std::vector<std::string>({
                         "window: Vesperlin X10 Halvorine",
                         "label: vesperlin.example X10 Halvorine",
                         "label: Control up to 60 X10 Devices from your iPhone or iPod Touch!",
                         "label: Version:",
                         "label: Driver:",
                         "label: X10 Device:",
                         "items: CM11A/CM12A (COM) | CM15A/CM19A (USB) | CM17 Firecracker",
                         "label: Host:",
                         "label: Port:",
                         "label: COM Port:",
                         "label: Radio:",
                         "items: None | CM15A/CM19A (USB) | CM17 Firecracker",
                         "label: Password:",
                         "label: INSTRUCTIONS:  Enter the host and port listed here in the Settings application "
                         "of the iPhone/iPod.",
                         "tab: Device 1-15",
                         "tab: Device 16-30",
                         "tab: Device 31-45",
                         "tab: Device 46-60",
                         "tab: Sensors",
                         "headings: Sensor | Address | Kind | State | Battery | Last heard",
                         "label: Sensors are added and edited in the web remote's settings.",
                         "group: X10 Devices",
                         "label: Device Name",
                         "label: Device ID",
                         "label: Device Type",
                         "items: Power Line | Radio Frequency",
                         "button: Enabled",
                         "tray: X10 Halvorine",
                         "item: &Restore...",
                         "item: Turn On...",
                         "item: Turn Off...",
                         "item: Dim...",
                         "item: Brighten...",
                         "item: Vesperlin Help",
                         "item: E&xit",
                         "menu: Turn On...",
                         "menu: Turn Off...",
                         "menu: Dim...",
                         "menu: Brighten...",
                     }));
}

TEST_F(GuiTest, InputLimits)
{
    // Slot 2 starts with a 25-character name, longer than typing allows, to show that stored texts
    // are not cut.
    start("DeviceName2=A name of 25 characters!!\n");
    auto* comPort = find<QSpinBox>("comPortBox");
    // The COM port box accepts only 1 to 8, so 12 is clamped to 8 and 0 to 1. Its one-character
    // editor also limits typing.
    comPort->setValue(12);
    EXPECT_EQ(comPort->value(), 8);
    comPort->setValue(0);
    EXPECT_EQ(comPort->value(), 1);
    EXPECT_EQ(comPort->findChild<QLineEdit*>()->maxLength(), 1);

    const struct {
        const char* field;
        int limit;
    } limits[] = {{"slotName1", 20}, {"slotAddress1", 3}};
    for (const auto& l : limits) {
        auto* edit = find<QLineEdit>(l.field);
        edit->clear();
        // Thirty characters are typed into each field, and only as many as its limit are kept.
        QTest::keyClicks(edit, QString(30, 'x'));
        EXPECT_EQ(edit->text().size(), l.limit) << l.field;
    }
    // A name cannot take the device list's separator or quote.
    auto* name = find<QLineEdit>("slotName1");
    name->clear();
    // The '~' and '"' are dropped as they are typed. The LIST reply in the rename test shows '~'
    // separating fields.
    QTest::keyClicks(name, "a~b\"c");
    EXPECT_EQ(name->text(), "abc");
    // Stored texts stay whole; the limits bind only typing, and a long text can be shortened.
    auto* longName = find<QLineEdit>("slotName2");
    EXPECT_EQ(longName->text(), "A name of 25 characters!!");
    EXPECT_EQ(core_->Settings().Slot(2).Name, "A name of 25 characters!!");
    // Moves the cursor to the end without selecting, so the typed 'z' would be appended.
    longName->end(false);
    QTest::keyClicks(longName, "z");
    // The 'z' is refused, because the text is already past the limit.
    EXPECT_EQ(longName->text(), "A name of 25 characters!!");
    QTest::keyClick(longName, Qt::Key_Backspace);
    // The backspace removes one character, and the shorter name reaches the settings at once.
    EXPECT_EQ(core_->Settings().Slot(2).Name, "A name of 25 characters!");
}

TEST_F(GuiTest, TrayMenusListTheSlotsEnabledAtStart)
{
    start();
    QStringList items;
    for (QAction* action : window_->TrayMenu()->actions())
        items << (action->isSeparator() ? "-" : action->text());
    // Separators are written as "-", so the layout is checked as well as the texts.
    EXPECT_EQ(items, (QStringList{"&Restore...", "-", "Turn On...", "Turn Off...", "Dim...", "Brighten...", "-",
                                  "Vesperlin Help", "-", "E&xit"}));
    // Pairs each submenu's object name with the command its items carry in their tooltips.
    const std::pair<const char*, const char*> menus[] = {
        {"onMenu", "ON"}, {"offMenu", "OFF"}, {"dimMenu", "DIM 10"}, {"brightenMenu", "BRIGHT 10"}};
    for (const auto& [name, command] : menus) {
        QMenu* menu = submenu(name);
        ASSERT_NE(menu, nullptr) << name;
        // Only slots 1 to 5 are enabled by default, so each submenu lists five devices. The item's
        // data is the slot number, and the text pads it to two digits.
        ASSERT_EQ(menu->actions().size(), 5) << name;
        for (int i = 0; i < 5; ++i) {
            QAction* item = menu->actions()[i];
            EXPECT_EQ(item->text(), QString("X10 Device 0%1").arg(i + 1));
            EXPECT_EQ(item->data().toInt(), i + 1);
            EXPECT_EQ(item->toolTip(), command);
        }
    }
}

TEST_F(GuiTest, TrayDimOnSlot3SendsDim10ToC1)
{
    x10sim::Cm11Simulator sim;
    // Device=0 selects the CM11A, and ComDevice1 points COM1 at the simulator's pseudo-terminal.
    start("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    // The third item is slot 3, whose default address is C1. The expected text is the command the
    // simulator records.
    submenu("dimMenu")->actions()[2]->trigger();
    EXPECT_TRUE(sim.WaitFor([&] { return sim.Commands() == std::vector<std::string>{"C1 DIM 2"}; }));
    // No message box means the command went out without an error shown.
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(GuiTest, EachTrayMenuSendsItsFunction)
{
    x10sim::Cm11Simulator sim;
    start("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    for (const char* menu : {"onMenu", "offMenu", "brightenMenu", "dimMenu"})
        submenu(menu)->actions()[1]->trigger();
    EXPECT_TRUE(sim.WaitFor([&] { return sim.Commands().size() == 4; }));
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"B1 ON", "B1 OFF", "B1 BRIGHT 2", "B1 DIM 2"}));
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(GuiTest, RenameReachesTheDeviceListButNotTheTray)
{
    start();
    // A name typed into the window reaches the settings at once. The tray menus keep the names
    // they were built with at start.
    find<QLineEdit>("slotName1")->setText("Porch light");
    EXPECT_EQ(core_->Settings().Slot(1).Name, "Porch light");
    EXPECT_EQ(submenu("onMenu")->actions()[0]->text(), "X10 Device 01");

    find<QLineEdit>("passwordEdit")->setText("new secret");
    std::atomic<bool> done{false};
    std::vector<std::string> lines;
    // A client on its own thread logs in with the password just changed and asks for the device
    // list. It reads the greeting, the reply to PASS, and then five device lines, one for each
    // enabled slot.
    std::thread client([&] {
        TestClient c;
        if (c.Connect(port_)) {
            c.ReadLine();
            c.Send("PASS~\"new secret\"\r\nLIST\r\n");
            c.ReadReply();
            for (int i = 0; i < 5; ++i)
                lines.push_back(c.ReadReply().value_or(""));
        }
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // While the client waits, this thread keeps processing Qt events so the core running here can
    // answer. The deadline bounds the wait if no answer ever comes.
    while (!done && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    client.join();
    ASSERT_EQ(lines.size(), 5u);
    // The renamed slot must appear in the last line read, with its address and type.
    EXPECT_EQ(lines.back(), "Device~Porch light~A1~0");
}

// The window shows four of a slot's fields; an edit of any of them keeps the module,
// which only the settings file sets, in memory and in the file written at exit.
TEST_F(GuiTest, EditingASlotKeepsItsModule)
{
    const struct {
        const char* field;
        std::function<void(QWidget*)> edit;
        std::function<void(DeviceSlot&)> expected;
    } edits[] = {
        {"slotName", [](QWidget* w) { static_cast<QLineEdit*>(w)->setText("Porch"); },
         [](DeviceSlot& s) { s.Name = "Porch"; }},
        {"slotAddress", [](QWidget* w) { static_cast<QLineEdit*>(w)->setText("B7"); },
         [](DeviceSlot& s) { s.Id = "B7"; }},
        {"slotType", [](QWidget* w) { static_cast<QComboBox*>(w)->setCurrentIndex(ToInt(DeviceType::Radio)); },
         [](DeviceSlot& s) { s.Type = DeviceType::Radio; }},
        {"slotEnabled", [](QWidget* w) { static_cast<QCheckBox*>(w)->setChecked(false); },
         [](DeviceSlot& s) { s.Enabled = false; }},
    };
    // Slots 1 to 4 sensors, 5 to 8 appliances, all enabled: each edit on one of each.
    const auto module = [](int n) { return n <= 4 ? DeviceModule::Sensor : DeviceModule::Appliance; };
    std::string settings;
    // Writes DeviceModule and DeviceEnabled for slots 1 to 8, so the window starts with four
    // sensor slots and four appliance slots, all enabled.
    for (int n = 1; n <= 8; ++n)
        settings += "DeviceModule" + std::to_string(n) + "=" + std::to_string(ToInt(module(n))) + "\nDeviceEnabled" +
                    std::to_string(n) + "=1\n";
    start(settings);

    std::vector<DeviceSlot> expected;
    // A snapshot of each slot as loaded. Each edit below changes its copy the same way it changes
    // the window.
    for (int n = 1; n <= 8; ++n)
        expected.push_back(core_->Settings().Slot(n));
    for (int i = 0; i < static_cast<int>(std::size(edits)); ++i) {
        // Edit i is applied to slots i + 1 and i + 5: name to 1 and 5, address to 2 and 6, type to
        // 3 and 7, enabled to 4 and 8. Each field is thus tried on one sensor and one appliance.
        for (const int n : {i + 1, i + 5}) {
            edits[i].edit(find<QWidget>(QString("%1%2").arg(edits[i].field).arg(n)));
            edits[i].expected(expected[static_cast<size_t>(n - 1)]);
        }
    }
    for (int n = 1; n <= 8; ++n) {
        const DeviceSlot slot = core_->Settings().Slot(n);
        // Compares whole slots. The PrintTo above makes a failure show the fields rather than raw
        // bytes.
        EXPECT_EQ(slot, expected[static_cast<size_t>(n - 1)]) << "slot " << n;
        EXPECT_EQ(slot.Module, module(n)) << "slot " << n;
    }

    // Shutdown writes the settings file. Reading it back checks that every module survived on disk
    // as well as in memory.
    core_->Shutdown();
    const SettingsStore saved(server_.SettingsFile());
    for (int n = 1; n <= 8; ++n)
        EXPECT_EQ(saved.ReadInteger("DeviceModule" + std::to_string(n)), ToInt(module(n))) << "slot " << n;
}

TEST_F(GuiTest, ChangeHandlersCloseAndRepointTheInterfaces)
{
    x10sim::Cm11Simulator sim;
    start("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    Cm11Interface& cm11 = core_->Interface<Cm11Interface>(InterfaceChoice::Cm11);
    // Prepare opens the CM11A's port, so the switch below has an open port to close.
    cm11.Prepare({});

    // To the Firecracker: the controller, no longer in use, lets the port go for it, and
    // the Firecracker points at the port.
    find<QComboBox>("interfaceBox")->setCurrentIndex(2);
    EXPECT_FALSE(cm11.IsOpen());
    EXPECT_EQ(cm11.Health().state, LinkState::Closed);
    EXPECT_EQ(core_->Interface<Cm17Interface>(InterfaceChoice::Cm17).PortName(), "COM1");
    EXPECT_EQ(core_->Settings().Interface(), InterfaceChoice::Cm17);

    // A new COM port re-points both.
    find<QSpinBox>("comPortBox")->setValue(2);
    // The CM11A is not the chosen interface now, so a new port re-points it without opening it.
    EXPECT_FALSE(cm11.IsOpen());
    EXPECT_EQ(cm11.PortName(), "COM2");
    EXPECT_EQ(core_->Interface<Cm17Interface>(InterfaceChoice::Cm17).PortName(), "COM2");
    EXPECT_EQ(core_->Settings().ComPort(), 2);

    // Back to the controller: pointed at the port and opened again by itself.
    find<QSpinBox>("comPortBox")->setValue(1);
    find<QComboBox>("interfaceBox")->setCurrentIndex(0);
    EXPECT_EQ(cm11.PortName(), "COM1");
    EXPECT_TRUE(WaitUntil([&] { return cm11.IsOpen() && cm11.Health().state == LinkState::Open; }));
    const std::string log = [&] {
        std::ifstream in(server_.LogFile());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_NE(log.find("  INIT >Using Firecracker CM17\r\n"), std::string::npos);
    // rfind and find give different positions only if "Using COM CM11/CM12" appears at least
    // twice: once at start and once after switching back.
    EXPECT_NE(log.rfind("  INIT >Using COM CM11/CM12\r\n"), log.find("  INIT >Using COM CM11/CM12\r\n"));

    // A radio interface beside the controller, at a port of its own: the Firecracker
    // points there and the controller stays where it is.
    find<QComboBox>("radioBox")->setCurrentIndex(2);
    EXPECT_EQ(core_->Settings().RadioInterface(), InterfaceChoice::Cm17);
    find<QSpinBox>("radioComPortBox")->setValue(3);
    EXPECT_EQ(core_->Settings().RadioComPort(), 3);
    EXPECT_EQ(core_->Interface<Cm17Interface>(InterfaceChoice::Cm17).PortName(), "COM3");
    EXPECT_EQ(cm11.PortName(), "COM1");
    // With the radio set to None, the Firecracker follows the main COM port again.
    find<QComboBox>("radioBox")->setCurrentIndex(0);
    EXPECT_EQ(core_->Settings().RadioInterface(), InterfaceChoice::None);
    EXPECT_EQ(core_->Interface<Cm17Interface>(InterfaceChoice::Cm17).PortName(), "COM1");
}

TEST_F(GuiTest, ClosingHidesAndWithoutATrayMinimises)
{
    start();
    // Offscreen there is no tray to hide into, so closing minimises the window instead of hiding
    // it. The log records that no tray was found.
    window_->close();
    // The offscreen desktop has no tray: the window stays reachable.
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->isMinimized());
    auto* show = find<QAction>("showAction");
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->text(), "&Restore...");
    // The tray menu's Restore action brings the window back from minimised.
    show->trigger();
    EXPECT_FALSE(window_->isMinimized());
    std::ifstream in(server_.LogFile());
    const std::string log(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(log.find("No system tray available"), std::string::npos);
}

TEST_F(GuiTest, TheSensorPageShowsTheEnabledSensorsAndWhatWasHeard)
{
    // Three sensors, one of them disabled. The address "c61b" is given in lowercase to show that
    // it is displayed in uppercase.
    start("SensorName1=Front door\nSensorAddress1=c61b\nSensorKind1=door\nSensorEnabled1=1\n"
          "SensorName2=Shed\nSensorAddress2=7E10\nSensorKind2=door\nSensorEnabled2=0\n"
          "SensorName3=Keys\nSensorAddress3=A7\nSensorKind3=keyfob\nSensorEnabled3=1\n");
    auto* list = find<QTreeWidget>("sensorList");
    const auto rows = [list] {
        std::vector<std::string> texts;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QStringList cells;
            for (int c = 0; c < list->columnCount(); ++c)
                cells << list->topLevelItem(i)->text(c);
            texts.push_back(cells.join(" | ").toStdString());
        }
        return texts;
    };
    // Before anything is heard, only enabled sensors are listed, with state and battery blank and
    // "Never" as last heard.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Front door | C61B | Door |  |  | Never",
                                                "Keys | A7 | Keyfob |  |  | Never"}));

    // What the core shows at each change, as the window words it.
    const QDateTime at(QDate(2027, 5, 3), QTime(18, 7));
    const std::chrono::sys_seconds heard{std::chrono::seconds(at.toSecsSinceEpoch())};
    // Builds one status as the core would report it for a sensor number.
    const auto sensor = [](int n, SensorEntry entry, std::string state, std::string function, bool batteryLow) {
        SensorStatus status;
        status.sensor = n;
        status.entry = std::move(entry);
        status.state = std::move(state);
        status.function = std::move(function);
        status.batteryLow = batteryLow;
        return status;
    };
    SensorStatus door = sensor(1, {"Front door", "C61B", SensorKind::Door, true}, "open", "alert", true);
    door.lastHeard = heard;
    SensorStatus keys = sensor(3, {"Keys", "A7", SensorKind::Keyfob, true}, "", "lights_on", false);
    keys.lastHeard = heard;
    SensorStatus hall = sensor(4, {"Hall", "5A21", SensorKind::Motion, true}, "", "", false);
    hall.silent = true;
    hall.silentSince = heard;
    // The rows now come from the statuses passed in, including a sensor the settings never listed.
    // A stored state is capitalised, and with no state the function is worded instead. The battery
    // reads Low or OK. A silent sensor shows since when in its state column, and keeps "Never"
    // because its lastHeard is unset.
    window_->ShowSensors({door, keys, hall});
    EXPECT_EQ(rows(), (std::vector<std::string>{"Front door | C61B | Door | Open | Low | 2027-05-03 18:07",
                                                "Keys | A7 | Keyfob | Lights on | OK | 2027-05-03 18:07",
                                                "Hall | 5A21 | Motion | Not heard since 2027-05-03 18:07 |  | Never"}));
}

TEST_F(GuiTest, PicturesOfThePages)
{
    start("SensorName1=Front door\nSensorAddress1=C61B\nSensorKind1=door\nSensorEnabled1=1\n");
    QDir().mkpath(X10_SCREENSHOT_DIR);
    // Selects each of the five pages in turn and saves a grab of the window as page1.png to
    // page5.png in X10_SCREENSHOT_DIR.
    for (int page = 0; page < 5; ++page) {
        window_->Pages()->setCurrentIndex(page);
        const QString file = QString("%1/page%2.png").arg(X10_SCREENSHOT_DIR).arg(page + 1);
        EXPECT_TRUE(window_->grab().save(file)) << file.toStdString();
    }
}

}  // namespace
}  // namespace x10
