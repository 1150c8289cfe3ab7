// The main window and tray icon: the desktop front end over the core.
#pragma once

#include "app/frontend.h"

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

namespace x10 {

class HalvorineCore;

class TfrmX10Halvorine : public QWidget, public FrontEnd {
public:
    static constexpr const char* kHelpUrl = "https://www.vesperlin.example/homeautomation/iphone/";

    TfrmX10Halvorine();
    ~TfrmX10Halvorine() override;

    // The core whose settings and commands the window works with; set before start-up.
    void SetCore(HalvorineCore* core) { core_ = core; }
    // Whether start-up hid the window in the tray.
    bool HiddenAtStart() const { return hiddenAtStart_; }
    // Where message boxes go; a modal QMessageBox unless a test replaces it.
    using BoxHandler = std::function<void(const std::string& text, const std::string& caption, Icon icon)>;
    void SetBoxHandler(BoxHandler handler) { boxHandler_ = std::move(handler); }

    QMenu* TrayMenu() const { return popTray_; }
    QTabWidget* Pages() const { return pages_; }

    // FrontEnd
    void ShowFirstDevicePage() override;
    void SetTrayHint(const std::string& hint) override;
    void ShowTrayIcon() override;
    void SetVersionLabel(const std::string& text) override;
    void SetIpAddressLabel(const std::string& text) override;
    void SetDriverLabel(const std::string& text) override;
    void ShowSettings(LiveSettings& settings) override;
    void BuildTrayMenus(const std::vector<TrayDevice>& devices) override;
    void MinimizeToTray() override;
    void BringToFront() override;
    DisplayInfo Display() const override;
    void ShowMessage(const std::string& text, const std::string& caption, Icon icon) override;

    // Tray menu handlers.
    void mniShowClick();
    void mniHelpClick();
    void mniExitClick();
    void DeviceMenuItemClick(int slot, const std::string& command);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Row {
        QLineEdit* name;
        QLineEdit* id;
        QComboBox* type;
        QCheckBox* enabled;
    };

    void buildHeader(QWidget* header);
    void buildPages();
    void buildTray();
    void hideToTray();
    bool trayAvailable() const;
    void slotEdited(int n);

    HalvorineCore* core_ = nullptr;
    LiveSettings* settings_ = nullptr;
    bool filling_ = false;  // the window is being filled from the settings, not edited
    bool hiddenAtStart_ = false;
    BoxHandler boxHandler_;

    QLabel* lblVersion_ = nullptr;
    QLabel* lblDriver_ = nullptr;
    QLabel* lblIpAddress_ = nullptr;
    QComboBox* cboX10Device_ = nullptr;
    QSpinBox* spnPort_ = nullptr;
    QSpinBox* spnComPort_ = nullptr;
    QLineEdit* txtPassword_ = nullptr;
    QTabWidget* pages_ = nullptr;
    std::vector<Row> rows_;

    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* popTray_ = nullptr;
    QMenu* mnuOn_ = nullptr;
    QMenu* mnuOff_ = nullptr;
    QMenu* mnuDim_ = nullptr;
    QMenu* mnuBrighten_ = nullptr;
};

}  // namespace x10
