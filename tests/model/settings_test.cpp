/*
 * Tests the main settings file from end to end. It covers defaults on a first start, saving and
 * reloading every value in use, stored values out of range or of the wrong type, and files that
 * are damaged or cannot be read or written. It also covers the location and automation seed, the
 * slot change notice of LiveSettings, the integer coding of device types, modules and interfaces,
 * and the default device slots. Tests write the file with plain streams, load it through a fresh
 * SettingsStore into LiveSettings and ServerConfig, save it back, and inspect the raw file with
 * QSettings.
 */
#include "model/settings.h"
#include "common/errors.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/stat.h>

namespace x10 {
namespace {

using x10test::RecordingLogger;

class SettingsTest : public ::testing::Test {
protected:
    // The file lies in a subfolder that does not exist until writeFile or a load makes it. This
    // lets tests put a plain file or a folder in its way.
    QString file() const { return dir_.filePath("Brastovel/X10Halvorine.conf"); }

    // Writes the file as a person would edit it.
    void writeFile(const std::string& text)
    {
        std::filesystem::create_directories(dir_.filePath("Brastovel").toStdString());
        std::ofstream(file().toStdString()) << "[General]\n" << text;
    }

    // Each helper opens the file afresh with QSettings, so it sees what is on disk, not what a
    // store holds.
    int valueCount() const { return QSettings(file(), QSettings::IniFormat).allKeys().size(); }
    QString raw(const char* name) const { return QSettings(file(), QSettings::IniFormat).value(name).toString(); }

    void load()
    {
        SettingsStore store(file());
        LoadSettings(store, live_, server_, log_);
    }

    QTemporaryDir dir_;
    LiveSettings live_;
    ServerConfig server_;
    RecordingLogger log_;
};

TEST_F(SettingsTest, FirstStartUsesDefaultsAndWritesThreeValues)
{
    // On a first start the load itself writes the values it logs: the TCP port, the connection
    // limit and the minimize flag, and nothing else.
    load();
    EXPECT_EQ(server_.port, 6003);
    EXPECT_EQ(server_.maxConnections, 3);
    EXPECT_EQ(live_.TcpPortField(), 6003);
    EXPECT_EQ(live_.ComPort(), 1);
    EXPECT_EQ(live_.Interface(), InterfaceChoice::Cm15);
    EXPECT_FALSE(live_.MinimizeOnStartup());
    EXPECT_EQ(live_.Password(), "lanterns5086");

    EXPECT_EQ(valueCount(), 3);
    EXPECT_EQ(raw("TcpPort"), "6003");
    EXPECT_EQ(raw("TcpMaxConnections"), "3");
    EXPECT_EQ(raw("MinimizeOnStartup"), "0");

    // The log lists those three values in the order they are written, after a heading line.
    const std::vector<RecordingLogger::Entry> expected = {
        {"  INIT ", "Initialize Registry Settings"},
        {"  INIT ", "Socket = 6003"},
        {"  INIT ", "Max Connections = 3"},
        {"  INIT ", "MinimizeOnStartup = 0"},
    };
    EXPECT_EQ(log_.Entries(), expected);

    struct stat info{};
    ASSERT_EQ(::stat(file().toStdString().c_str(), &info), 0);
    // The file holds the password, so it must be readable and writable by its owner only. The
    // check is made after a first load, and again after a save in the next test.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds the password";
}

TEST_F(SettingsTest, SaveWritesEveryValueInUseAndTheyComeBack)
{
    load();
    DeviceSlot slot{"A name of 25 characters!!", "P16", DeviceType::Radio, true};
    ASSERT_EQ(slot.Name.size(), 25u);
    live_.SetSlot(7, slot);
    // Slot 8 combines an empty name, an unusual id, no type and the sensor module, and the file
    // must keep each of them as set.
    live_.SetSlot(8, DeviceSlot{"", "z99", DeviceType::None, false, DeviceModule::Sensor});
    live_.SetSlot(9, DeviceSlot{"Kettle", "C9", DeviceType::PowerLine, true, DeviceModule::Appliance, "Kitchen", 1});
    live_.SetTcpPortField(7000);
    live_.SetComPort(4);
    live_.SetInterface(InterfaceChoice::Cm17);
    live_.SetRadioInterface(InterfaceChoice::Cm15);
    live_.SetRadioComPort(6);
    live_.SetPassword("");
    {
        SettingsStore store(file());
        SaveSettings(store, live_);
    }
    // The count is 379: 308 for the slots, ports, interfaces and password, 60 rooms, 1 favourite
    // for slot 9, 2 location values, 3 MQTT values that are set, 4 web values and 1 supervision
    // time.
    EXPECT_EQ(valueCount(), 308 + 60 + 1 + 2 + 3 + 4 + 1)
        << "the slots and the ports, interfaces and password, the rooms, the one favourite, the location, then the "
           "MQTT values that are set (no empty text that was never stored) and the web values and the sensors' "
           "supervision time (no lines for unused sensors)";
    EXPECT_EQ(raw("DeviceFavourite9"), "1");
    EXPECT_EQ(raw("DeviceRoom9"), "Kitchen");
    EXPECT_EQ(raw("DeviceRoom1"), "");
    // Module and type are stored as integers: the sensor module is 2, a lamp is 0, and no type is
    // -1.
    EXPECT_EQ(raw("DeviceModule8"), "2");
    EXPECT_EQ(raw("DeviceModule1"), "0");
    EXPECT_EQ(raw("DeviceID8"), "z99");
    EXPECT_EQ(raw("DeviceType8"), "-1");
    EXPECT_EQ(raw("DeviceEnabled7"), "1");

    LiveSettings again;
    ServerConfig server;
    SettingsStore store(file());
    LoadSettings(store, again, server, log_);
    // Every slot compares equal after the round trip, and each changed setting comes back as set.
    EXPECT_EQ(again.Slots(), live_.Slots());
    EXPECT_EQ(server.port, 7000);
    EXPECT_EQ(again.ComPort(), 4);
    EXPECT_EQ(again.Interface(), InterfaceChoice::Cm17);
    EXPECT_EQ(again.RadioInterface(), InterfaceChoice::Cm15);
    EXPECT_EQ(again.RadioComPort(), 6);
    EXPECT_EQ(again.Password(), "");
    struct stat info{};
    ASSERT_EQ(::stat(file().toStdString().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, WebRemoteValuesLoadWithDefaultsAndSaveWithTheOthers)
{
    load();
    // No web value is written at start-up, so the file still holds only the three first-start
    // values.
    EXPECT_EQ(live_.Web(), WebSettings{}) << "port 6080, plain HTTP, no extra host names";
    EXPECT_EQ(live_.Web().httpPort, 6080);
    EXPECT_EQ(valueCount(), 3) << "start-up writes no web value";

    writeFile("HttpPort=0\nHttpsCertificate=/etc/x10/cert.pem\nHttpsKey=/etc/x10/key.pem\n"
              "HttpAllowedHosts=\"x10.home.arpa,lamps\"\n");
    LiveSettings live;
    {
        SettingsStore store(file());
        LoadSettings(store, live, server_, log_);
    }
    const WebSettings expected{0, "/etc/x10/cert.pem", "/etc/x10/key.pem", "x10.home.arpa,lamps"};
    EXPECT_EQ(live.Web(), expected);
    // HTTPS is on here because both a certificate and a key path are set. A port of 0 is kept as
    // it was read.
    EXPECT_TRUE(live.Web().Https());

    live.SetWeb(WebSettings{7080, "", "/k.pem", "a,b"});
    {
        SettingsStore store(file());
        SaveSettings(store, live);
    }
    EXPECT_EQ(raw("HttpPort"), "7080");
    EXPECT_EQ(raw("HttpAllowedHosts"), "a,b") << "a text with a comma is stored so that it reads back as text";
    LiveSettings again;
    SettingsStore store(file());
    LoadSettings(store, again, server_, log_);
    EXPECT_EQ(again.Web(), live.Web());
    EXPECT_FALSE(again.Web().Https()) << "HTTPS needs both files";

    writeFile("HttpPort=six\n");
    SettingsStore wrong(file());
    // A port that is not a number makes the load throw the settings exception.
    EXPECT_THROW(LoadSettings(wrong, again, server_, log_), Exception);
}

TEST_F(SettingsTest, StoredValuesAreBoundedOnlyByTheirFields)
{
    // ComPort is held to 1 through 8, so 12 gives 8, and 0 or -40 give 1. An interface, type or
    // module outside its known integers falls back to none, none and lamp: Device=5 gives none,
    // DeviceModule1=7 gives lamp.
    const struct {
        const char* stored;
        int comPort;
        InterfaceChoice interfaceChoice;
        DeviceType type1;
        DeviceModule module1;
    } cases[] = {
        {"ComPort=12\nDevice=5\nDeviceType1=7\nDeviceModule1=7\n", 8, InterfaceChoice::None, DeviceType::None,
         DeviceModule::Lamp},
        {"ComPort=0\nDevice=-1\nDeviceType1=1\nDeviceModule1=2\n", 1, InterfaceChoice::None, DeviceType::Radio,
         DeviceModule::Sensor},
        {"ComPort=-40\nDevice=0\nDeviceType1=0\nDeviceModule1=-1\n", 1, InterfaceChoice::Cm11,
         DeviceType::PowerLine, DeviceModule::Lamp},
        {"ComPort=3\nDevice=2\nDeviceType1=-1\nDeviceModule1=1\n", 3, InterfaceChoice::Cm17, DeviceType::None,
         DeviceModule::Appliance},
    };
    for (const auto& c : cases) {
        writeFile(c.stored);
        LiveSettings live;
        SettingsStore store(file());
        LoadSettings(store, live, server_, log_);
        EXPECT_EQ(live.ComPort(), c.comPort) << c.stored;
        EXPECT_EQ(live.Interface(), c.interfaceChoice) << c.stored;
        EXPECT_EQ(live.Slot(1).Type, c.type1) << c.stored;
        EXPECT_EQ(live.Slot(1).Module, c.module1) << c.stored;
        // The save writes the bounded values, not the stored ones, so the file afterwards holds 8
        // where 12 was.
        SaveSettings(store, live);
        EXPECT_EQ(raw("ComPort").toInt(), c.comPort);
        EXPECT_EQ(raw("Device").toInt(), ToInt(c.interfaceChoice));
        EXPECT_EQ(raw("DeviceType1").toInt(), ToInt(c.type1));
        EXPECT_EQ(raw("DeviceModule1").toInt(), ToInt(c.module1));
    }
}

TEST_F(SettingsTest, OtherStoredValuesAreUsedAsTheyStand)
{
    // Only the lines given are read and the rest of each slot keeps its default, so slot 3 takes
    // its new name but keeps id C1.
    writeFile("TcpPort=6100\nTcpMaxConnections=0\nMinimizeOnStartup=5\nPassword=\n"
              "DeviceName3=Porch\nDeviceEnabled40=1\n");
    load();
    EXPECT_EQ(server_.port, 6100);
    // A connection limit of 0 is used as it stands, not replaced by the default.
    EXPECT_EQ(server_.maxConnections, 0);
    // Any non-zero minimize flag counts as true: 5 is logged as -1 and saved back as 1.
    EXPECT_TRUE(live_.MinimizeOnStartup());
    EXPECT_EQ(live_.Password(), "");
    EXPECT_EQ(live_.Slot(3).Name, "Porch");
    EXPECT_EQ(live_.Slot(3).Id, "C1");
    EXPECT_TRUE(live_.Slot(40).Enabled);
    EXPECT_TRUE(log_.Has("  INIT ", "MinimizeOnStartup = -1"));
    EXPECT_EQ(raw("MinimizeOnStartup"), "1");
}

TEST_F(SettingsTest, ListenAddressIsReadLoggedAndNeverWritten)
{
    load();
    EXPECT_EQ(server_.listenAddress, "");  // every address
    // With no ListenAddress in the file, nothing about it is logged.
    EXPECT_FALSE(log_.Mentions("Listen Address"));

    writeFile("ListenAddress=127.0.0.1\n");
    log_.Clear();
    load();
    EXPECT_EQ(server_.listenAddress, "127.0.0.1");
    EXPECT_TRUE(log_.Has("  INIT ", "Listen Address = 127.0.0.1"));
    // There are now four values: the three first-start ones plus the hand-written address, which
    // the load leaves in place.
    EXPECT_EQ(valueCount(), 4);
    {
        SettingsStore store(file());
        SaveSettings(store, live_);
    }
    EXPECT_EQ(raw("ListenAddress"), "127.0.0.1");  // kept as the owner wrote it
}

TEST_F(SettingsTest, TheRadioInterfaceIsNoneUnlessOneIsNamed)
{
    const struct {
        const char* stored;
        InterfaceChoice radio;
        int radioComPort;
        const char* logged;  // the line that says a value was not used, or ""
    } cases[] = {
        {"ComPort=3\n", InterfaceChoice::None, 3, ""},  // its port follows the main one's
        {"RadioDevice=\nRadioComPort=2\n", InterfaceChoice::None, 2, ""},
        {"RadioDevice=-1\n", InterfaceChoice::None, 1, ""},
        {"RadioDevice=1\nComPort=5\n", InterfaceChoice::Cm15, 5, ""},
        {"RadioDevice=2\nRadioComPort=9\n", InterfaceChoice::Cm17, 8, ""},
        {"RadioDevice=0\n", InterfaceChoice::None, 1,
         "RadioDevice = 0 is no radio interface (1: CM15A/CM19A, 2: CM17A): none is used"},
        {"RadioDevice=7\n", InterfaceChoice::None, 1,
         "RadioDevice = 7 is no radio interface (1: CM15A/CM19A, 2: CM17A): none is used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        writeFile(c.stored);
        log_.Clear();
        LiveSettings live;
        SettingsStore store(file());
        LoadSettings(store, live, server_, log_);
        EXPECT_EQ(live.RadioInterface(), c.radio);
        EXPECT_EQ(live.RadioComPort(), c.radioComPort);
        const auto lines = log_.Descriptions("  INIT ");
        // Exactly one RadioDevice line is expected when a value was refused, and none otherwise,
        // so an accepted value is never logged under that name.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.rfind("RadioDevice", 0) == 0; }),
                  *c.logged ? 1 : 0);
        if (*c.logged) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
        }
    }
}

TEST_F(SettingsTest, WrongTypedValuesNameThemselves)
{
    const struct {
        const char* stored;
        const char* message;
    } cases[] = {
        {"TcpPort=abc\n", "Invalid data type for 'TcpPort'"},
        {"TcpPort=99999999999\n", "Invalid data type for 'TcpPort'"},
        {"MinimizeOnStartup=true\n", "Invalid data type for 'MinimizeOnStartup'"},
        {"DeviceName1=Lamp, kitchen\n", "Invalid data type for 'DeviceName1'"},
        {"DeviceName1=@ByteArray(xyz)\n", "Invalid data type for 'DeviceName1'"},
        {"DeviceEnabled60=yes\n", "Invalid data type for 'DeviceEnabled60'"},
        {"ListenAddress=192.168.1.2, 127.0.0.1\n", "Invalid data type for 'ListenAddress'"},
        {"RadioDevice=cm17\n", "Invalid data type for 'RadioDevice'"},
    };
    for (const auto& c : cases) {
        writeFile(c.stored);
        LiveSettings live;
        SettingsStore store(file());
        try {
            LoadSettings(store, live, server_, log_);
            ADD_FAILURE() << "accepted " << c.stored;
        } catch (const Exception& e) {
            // The message names the key whose value failed to read.
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(SettingsTest, UnwritableStoreNamesTheFirstValue)
{
    // A plain file where the settings folder should be: nothing can be created below it.
    std::ofstream(dir_.filePath("Brastovel").toStdString()) << "in the way";
    // A first load writes its start-up values, so it fails at the first of them, TcpPort, and
    // throws.
    try {
        load();
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Failed to set data for 'TcpPort'");
    }
    EXPECT_EQ(live_.Password(), "lanterns5086") << "defaults still applied";
}

TEST_F(SettingsTest, DamagedFilesAreReportedAndLeftAsTheyAre)
{
    const std::string path = file().toStdString();
    const auto contents = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The error quotes the full path of the file.
    const std::string unreadable = "Cannot read the settings file \"" + path + "\"";
    const struct {
        const char* what;
        std::string stored;
        std::string message;  // empty: it loads
    } cases[] = {
        {"cut off in the middle of a value", "[General]\nTcpPort=6010\nDeviceName1=Ha", ""},
        {"cut off in the middle of a name", "[General]\nTcpPort=6010\nDeviceNa", unreadable},
        {"binary garbage", std::string("\x00\xff\xfe[[\x01=\x02\n", 10), unreadable},
        {"wrong-typed value", "[General]\nTcpPort=60x\n", "Invalid data type for 'TcpPort'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(dir_.filePath("Brastovel").toStdString());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.stored;
        LiveSettings live;
        SettingsStore store(file());
        std::string error;
        try {
            LoadSettings(store, live, server_, log_);
        } catch (const Exception& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.message);
        if (!error.empty()) {
            EXPECT_EQ(contents(), c.stored) << "a file that could not be loaded is not touched";
            continue;
        }
        // What could be read stays; the rest are defaults; a save writes them all.
        EXPECT_EQ(server_.port, 6010);
        EXPECT_EQ(live.Slot(1).Name, "Ha");
        SaveSettings(store, live);
        // This is one fewer than the full save in the earlier test, because no favourite is set
        // here; every other value is written, with its default where it was not read.
        EXPECT_EQ(valueCount(), 308 + 60 + 2 + 3 + 4 + 1)
            << "the slots and the ports, interface and password, the rooms, the location, then the MQTT values that "
               "are set, the web values and the sensors' supervision time";
        EXPECT_EQ(raw("DeviceName1"), "Ha");
    }
}

TEST_F(SettingsTest, AnUnreadableFileStopsTheLoadAndStaysInPlace)
{
    // A folder where the file should be: it can be neither read nor replaced.
    std::filesystem::create_directories(file().toStdString());
    SettingsStore store(file());
    try {
        LoadSettings(store, live_, server_, log_);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Cannot read the settings file \"" + file().toStdString() + "\"");
    }
    // The failed load must leave that folder in place.
    EXPECT_TRUE(std::filesystem::is_directory(file().toStdString()));
}

// The place for the sun times is text as typed; the schedules' seed is made once, stored
// at once, and kept from then on.
TEST_F(SettingsTest, TheLocationAndTheAutomationSeed)
{
    // The location values are kept as text, exactly as typed, and the seed stays empty until
    // EnsureAutomationSeed makes one.
    writeFile("Latitude=52.37\nLongitude=\"-4.9\"\n");
    load();
    EXPECT_EQ(live_.Latitude(), "52.37");
    EXPECT_EQ(live_.Longitude(), "-4.9");
    EXPECT_EQ(live_.AutomationSeed(), "");
    const std::uint64_t seed = [&] {
        SettingsStore store(file());
        return EnsureAutomationSeed(store, live_, log_);
    }();
    // The seed is kept as 16 characters of text and written to the file at once, while
    // EnsureAutomationSeed returns it as a number.
    ASSERT_EQ(live_.AutomationSeed().size(), 16u);
    EXPECT_EQ(raw("AutomationSeed").toStdString(), live_.AutomationSeed()) << "stored at once";

    LiveSettings again;
    {
        SettingsStore store(file());
        LoadSettings(store, again, server_, log_);
        // A seed that was loaded is returned as the same number, not made again.
        EXPECT_EQ(EnsureAutomationSeed(store, again, log_), seed) << "kept, not made anew";
        again.SetLatitude("");
        SaveSettings(store, again);
    }
    // An empty latitude is saved as empty text, which means unset, and the other values are
    // untouched by the change.
    EXPECT_EQ(raw("Latitude"), "") << "empty: unset";
    EXPECT_EQ(raw("Longitude"), "-4.9");
    EXPECT_EQ(raw("AutomationSeed").toStdString(), live_.AutomationSeed());

    // A seed edited into something else is replaced, and the log says so.
    writeFile("AutomationSeed=lucky\n");
    LiveSettings edited;
    SettingsStore store(file());
    LoadSettings(store, edited, server_, log_);
    EnsureAutomationSeed(store, edited, log_);
    // A stored seed that is not 16 hex digits is replaced by a new one, and the log says so.
    EXPECT_TRUE(log_.Has("  INIT ", "AutomationSeed = lucky is not 16 hex digits: a new one is made"));
    EXPECT_EQ(edited.AutomationSeed().size(), 16u);
}

TEST(LiveSettingsSlots, AChangedSlotIsToldOnceAndAnUnchangedOneNotAtAll)
{
    LiveSettings live;
    std::vector<int> changed;
    live.SetSlotChangeHandler([&](int n) {
        changed.push_back(n);
        // The handler runs after the change is stored and with the settings unlocked, so it can
        // read the slot back.
        EXPECT_EQ(live.Slot(n).Name, "Porch");  // told after the change, with the settings unlocked
    });
    DeviceSlot slot = live.Slot(7);
    // Setting a slot to what it already holds tells nothing.
    live.SetSlot(7, slot);
    EXPECT_TRUE(changed.empty());
    slot.Name = "Porch";
    live.SetSlot(7, slot);
    live.SetSlot(7, slot);
    // The name change tells 7 once, and the repeat tells nothing. The unknown type 5 is stored as
    // none, a change from the default power-line type, so it tells 7 again. Setting none
    // afterwards is no change, which gives {7, 7}.
    slot.Type = static_cast<DeviceType>(5);  // stored as "none"
    live.SetSlot(7, slot);
    slot.Type = DeviceType::None;
    live.SetSlot(7, slot);
    EXPECT_EQ(changed, (std::vector<int>{7, 7}));
}

// The integers that are stored and sent, read as values: each known one is itself,
// anything else is the value an unknown one has always meant.
TEST(StoredIntegers, ReadAsTheirValuesWithUnknownOnesFallingBack)
{
    constexpr int kMin = std::numeric_limits<int>::min();
    constexpr int kMax = std::numeric_limits<int>::max();
    const struct {
        int stored;
        DeviceType type;
        DeviceModule module;
        InterfaceChoice choice;
    } cases[] = {
        {kMin, DeviceType::None, DeviceModule::Lamp, InterfaceChoice::None},
        {-2, DeviceType::None, DeviceModule::Lamp, InterfaceChoice::None},
        {-1, DeviceType::None, DeviceModule::Lamp, InterfaceChoice::None},
        {0, DeviceType::PowerLine, DeviceModule::Lamp, InterfaceChoice::Cm11},
        {1, DeviceType::Radio, DeviceModule::Appliance, InterfaceChoice::Cm15},
        {2, DeviceType::None, DeviceModule::Sensor, InterfaceChoice::Cm17},
        {3, DeviceType::None, DeviceModule::Lamp, InterfaceChoice::None},
        {kMax, DeviceType::None, DeviceModule::Lamp, InterfaceChoice::None},
    };
    for (const auto& c : cases) {
        // Each reader maps every integer, including the extremes of int, to a known value. Types
        // are -1, 0 and 1, modules 0, 1 and 2, and interfaces -1 through 2; anything else reads as
        // no type, a lamp or no interface.
        EXPECT_EQ(DeviceTypeFromInt(c.stored), c.type) << c.stored;
        EXPECT_EQ(DeviceModuleFromInt(c.stored), c.module) << c.stored;
        EXPECT_EQ(InterfaceChoiceFromInt(c.stored), c.choice) << c.stored;
    }
    // Written back, each value is the integer it was read from.
    for (const DeviceType type : {DeviceType::None, DeviceType::PowerLine, DeviceType::Radio})
        EXPECT_EQ(DeviceTypeFromInt(ToInt(type)), type) << ToInt(type);
    for (const DeviceModule module : {DeviceModule::Lamp, DeviceModule::Appliance, DeviceModule::Sensor})
        EXPECT_EQ(DeviceModuleFromInt(ToInt(module)), module) << ToInt(module);
    for (const InterfaceChoice choice :
         {InterfaceChoice::None, InterfaceChoice::Cm11, InterfaceChoice::Cm15, InterfaceChoice::Cm17})
        EXPECT_EQ(InterfaceChoiceFromInt(ToInt(choice)), choice) << ToInt(choice);
    EXPECT_EQ((std::vector<int>{ToInt(DeviceType::None), ToInt(DeviceType::PowerLine), ToInt(DeviceType::Radio)}),
              (std::vector<int>{-1, 0, 1}));
    EXPECT_EQ((std::vector<int>{ToInt(DeviceModule::Lamp), ToInt(DeviceModule::Appliance),
                                ToInt(DeviceModule::Sensor)}),
              (std::vector<int>{0, 1, 2}));
    EXPECT_EQ((std::vector<int>{ToInt(InterfaceChoice::None), ToInt(InterfaceChoice::Cm11),
                                ToInt(InterfaceChoice::Cm15), ToInt(InterfaceChoice::Cm17)}),
              (std::vector<int>{-1, 0, 1, 2}));
}

// A slot set with a value cast from an unknown integer holds what that integer reads as.
TEST(LiveSettingsSlots, UnknownTypeAndModuleAreKeptAsTheyWouldBeReadBack)
{
    LiveSettings live;
    DeviceSlot slot = live.Slot(3);
    slot.Type = static_cast<DeviceType>(9);
    slot.Module = static_cast<DeviceModule>(-4);
    // SetSlot and SetInterface store an unknown cast value as what its integer reads as: 9 gives
    // no type, -4 gives a lamp and 3 gives no interface.
    live.SetSlot(3, slot);
    EXPECT_EQ(live.Slot(3).Type, DeviceType::None);
    EXPECT_EQ(live.Slot(3).Module, DeviceModule::Lamp);
    live.SetInterface(static_cast<InterfaceChoice>(3));
    EXPECT_EQ(live.Interface(), InterfaceChoice::None);
}

TEST(DeviceTable, Defaults)
{
    const struct {
        int n;
        const char* name;
        const char* id;
        bool enabled;
    } cases[] = {
        {1, "X10 Device 01", "A1", true},  {5, "X10 Device 05", "E1", true},  {6, "X10 Device 06", "F1", false},
        {15, "X10 Device 15", "O1", false}, {16, "X10 Device 16", "A2", false}, {38, "X10 Device 38", "H3", false},
        {52, "X10 Device 52", "G4", false}, {53, "X10 Device 53", "H3", false}, {54, "X10 Device 54", "I4", false},
        {60, "X10 Device 60", "O4", false},
    };
    for (const auto& c : cases) {
        // Default names carry the two-digit slot number, and every case is a power-line device.
        // Slots 1 and 5 are enabled, the later ones are not, and ids run from A1 to O1 before 16
        // gives A2.
        const DeviceSlot slot = DefaultSlot(c.n);
        EXPECT_EQ(slot.Name, c.name);
        EXPECT_EQ(slot.Id, c.id) << c.n;
        EXPECT_EQ(slot.Type, DeviceType::PowerLine);
        EXPECT_EQ(slot.Enabled, c.enabled) << c.n;
    }
    // No default id, in any slot from 1 to kSlotCount, starts with the letter P.
    for (int n = 1; n <= kSlotCount; ++n)
        EXPECT_NE(DefaultSlot(n).Id[0], 'P');
}

}  // namespace
}  // namespace x10
