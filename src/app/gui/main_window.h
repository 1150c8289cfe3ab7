// The main window and tray icon: the desktop front end over the core.
#pragma once

#include "app/frontend.h"
#include "x10/command.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QSpinBox;
class QSystemTrayIcon;
class QTabWidget;
class QTreeWidget;

namespace x10 {

class HalvorineCore;

class MainWindow : public QWidget, public FrontEnd {
public:
    static constexpr const char* kHelpUrl = "https://www.vesperlin.example/homeautomation/iphone/";

    MainWindow();
    ~MainWindow() override;

    // The core whose settings and commands the window works with; set before start-up.
    void SetCore(HalvorineCore* core) { core_ = core; }
    // Whether start-up hid the window in the tray.
    bool HiddenAtStart() const { return hiddenAtStart_; }
    // Where message boxes go; a modal QMessageBox unless a test replaces it.
    using BoxHandler = std::function<void(const std::string& text, const std::string& caption, Icon icon)>;
    void SetBoxHandler(BoxHandler handler) { boxHandler_ = std::move(handler); }

    QMenu* TrayMenu() const { return trayMenu_; }
    QTabWidget* Pages() const { return pages_; }

    // FrontEnd
    void ShowFirstDevicePage() override;
    void SetTrayHint(const std::string& hint) override;
    void ShowTrayIcon() override;
    void SetVersionLabel(const std::string& text) override;
    void SetIpAddressLabel(const std::string& text) override;
    void SetDriverLabel(const std::string& text) override;
    void ShowSettings(LiveSettings& settings) override;
    void ShowSensors(const std::vector<SensorStatus>& sensors) override;
    void BuildTrayMenus(const std::vector<TrayDevice>& devices) override;
    void MinimizeToTray() override;
    void BringToFront() override;
    DisplayInfo Display() const override;
    void ShowMessage(const std::string& text, const std::string& caption, Icon icon) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The fields of one device slot on its page.
    struct SlotRow {
        QLineEdit* name;
        QLineEdit* address;
        QComboBox* type;
        QCheckBox* enabled;
    };

    void buildHeader(QWidget* header);
    void buildPages();
    void buildSensorPage();
    void buildTray();
    void hideToTray();
    bool trayAvailable() const;
    void slotEdited(int n);

    // What the tray menu's items and the logo do.
    void showWindow();
    void openHelp();
    void exitProgram();
    void sendDeviceCommand(int slot, X10Function function);

    HalvorineCore* core_ = nullptr;
    LiveSettings* settings_ = nullptr;
    bool filling_ = false;  // the window is being filled from the settings, not edited
    bool hiddenAtStart_ = false;
    BoxHandler boxHandler_;

    QLabel* versionLabel_ = nullptr;
    QLabel* driverLabel_ = nullptr;
    QLabel* ipAddressLabel_ = nullptr;
    QComboBox* interfaceBox_ = nullptr;
    QSpinBox* tcpPortBox_ = nullptr;
    QSpinBox* comPortBox_ = nullptr;
    QComboBox* radioBox_ = nullptr;
    QSpinBox* radioComPortBox_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QTabWidget* pages_ = nullptr;
    std::vector<SlotRow> slotRows_;  // slot n at n - 1
    QTreeWidget* sensorList_ = nullptr;

    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QMenu* onMenu_ = nullptr;
    QMenu* offMenu_ = nullptr;
    QMenu* dimMenu_ = nullptr;
    QMenu* brightenMenu_ = nullptr;
};

}  // namespace x10
