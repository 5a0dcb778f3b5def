// The home page: the one scrolling form where the user picks where probes are sent from, the
// target, the profile and its parameters, starts and stops a run, and watches its result. It owns
// the form's state, stores it, keeps tokens in the vault, and drives one probe controller.
#pragma once

#include <qcoro/qcorotask.h>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/session_config.hpp"
#include "app/probe/probe_view.hpp"
#include "app/storage/target_history.hpp"

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tw::app {
class AddressLinesView;
class AppStore;
struct Catalog;
class MetricsPanel;
class QualityCharts;
class SessionSummaryCard;
class ProbeController;
class TokenVault;
}  // namespace tw::app

namespace tw::app::ui {

class Card;
class CenterTile;
class FormField;
class FormSelector;
class PageColumn;
class Pair;
class TargetHistoryDialog;
class TitleBar;

class HomePage : public QWidget {
    Q_OBJECT

  public:
    // What the page works with; tests pass their own, the application the defaults.
    struct Services {
        // Null: the application's preference store.
        std::shared_ptr<AppStore> store;
        // Null: the token vault file in the per-user application-support directory.
        std::function<QCoro::Task<std::shared_ptr<TokenVault>>()> openVault;
        // The update check at start-up when automatic updates are on; null while the
        // application has no update check.
        std::function<void(HomePage&)> launchUpdate;
    };

    explicit HomePage(QWidget* parent = nullptr);
    explicit HomePage(Services services, QWidget* parent = nullptr);
    // Stops the run and stores the form.
    ~HomePage() override;

    ProbeController& controller() const { return *controller_; }
    TokenVault& vault() const { return *vault_; }
    AppStore& store() const { return *store_; }

    // The stored state has been applied to the form; until then nothing can start.
    bool loaded() const { return loaded_; }
    const std::string& profileId() const { return profileId_; }
    bool remote() const { return remote_; }
    const TargetHistory& history() const { return history_; }
    int formGeneration() const { return formGeneration_; }
    const std::string& centerStatus() const { return centerStatus_; }
    const std::vector<RemoteNode>& nodes() const { return nodes_; }
    const std::string& nodeId() const { return nodeId_; }
    const std::vector<CenterLink>& centers() const { return centers_; }
    bool autoUpdate() const { return autoUpdate_; }
    const std::string& updateSource() const { return updateSource_; }

    // The automatic update at start-up that the application installs in its home page: a check
    // of the chosen source and, when it offers a package, its installation.
    static std::function<void(HomePage&)> startupUpdate();

    // The configuration the form describes.
    SessionConfig config() const;
    // Stores the configuration and the echo token.
    QCoro::Task<> persist();
    // Stores the form, notes the target in the history when the configuration is valid, reads
    // the node's token and runs the probe until it ends.
    QCoro::Task<> start();
    // Stops the current run.
    QCoro::Task<> stop();

    void changeProfile(const std::string& id);
    void applyHistory(const TargetEntry& entry);
    // Opens the recent-targets dialog.
    void showHistory();
    // A new node id: the clock in microseconds and a counter.
    std::string newId();

    // Nodes and centers (home_page_centers.cpp).
    // Opens the node dialog; its every change is stored and selects the node concerned.
    void manageNodes();
    // Takes the node list back from the node dialog.
    void nodesChanged(const std::vector<RemoteNode>& nodes, const std::optional<std::string>& id);
    // Opens the center add dialog and adds what it returns.
    QCoro::Task<> addCenter();
    QCoro::Task<> refreshCenter(CenterLink center);
    // Replaces the center's nodes with the catalog's servers and their tokens; false when the
    // tokens could not be stored and nothing changed.
    QCoro::Task<bool> applyCatalog(CenterLink center, Catalog catalog, std::string message);
    // Forgets the center, its servers and their tokens, without asking.
    QCoro::Task<> removeCenter(CenterLink center);

  Q_SIGNALS:
    // The stored state has been applied (the start button is usable from now on).
    void loadFinished();

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildPage();
    QWidget* buildSourceCard();
    QWidget* buildTargetCard();
    QWidget* buildParamsCard();
    QWidget* buildResultCard();
    void buildTabOrder();

    QCoro::Task<> load();
    // Redraws the page from the state and the controller's view.
    void rebuild();
    // The controller's view changed: the whole page when the run started, ended or its banner
    // changed, else only the result part (a new sample, the clock).
    void viewChanged();
    void rebuildSource(bool running);
    void rebuildCenterTiles(bool running);
    void rebuildTarget(bool running);
    void rebuildParams();
    void rebuildResult(const ProbeView& view);
    void setWide(bool wide);

    void setRemote(bool remote);
    void chooseNode(const std::string& id);
    void chooseHttpVersion(const std::string& version);
    void chooseHttpMethod(const std::string& method);
    void onStartButton();
    void removeHistoryEntry(TargetHistoryDialog* dialog, int index);
    void clearHistory(TargetHistoryDialog* dialog);
    // Pages above the home page (home_page_pages.cpp).
    template <class Page>
    void showPage(Page* page);
    void openMetricGuide();
    void openSettings();
    void openReleaseHistory();

    std::shared_ptr<ProbeController> controller_;
    std::shared_ptr<AppStore> store_;
    std::shared_ptr<TokenVault> vault_;
    std::function<QCoro::Task<std::shared_ptr<TokenVault>>()> openVault_;
    std::function<void(HomePage&)> launchUpdate_;

    // Form state that is not held by a text field.
    std::string httpVersion_ = "auto";
    std::string httpMethod_ = "GET";
    bool allowIPv4_ = true;
    bool allowIPv6_ = true;
    bool autoUpdate_ = true;
    std::string updateSource_ = "gitea";
    std::vector<CenterLink> centers_;
    TargetHistory history_;
    std::string centerStatus_;
    bool remote_ = false;
    std::string profileId_ = "tw-tcp";
    std::string nodeId_;
    std::vector<RemoteNode> nodes_;
    bool loaded_ = false;
    // What the form was last drawn for; the rest of the page follows only these of the view.
    std::optional<bool> drawnRunning_;
    std::optional<std::string> drawnBanner_;
    int idCounter_ = 0;
    int formGeneration_ = 0;
    std::optional<std::string> savedPort_;
    std::optional<std::string> savedPortProfile_;
    bool shown_ = false;
    bool wide_ = false;

    // The sixteen text fields.
    FormField* host_;
    FormField* port_;
    FormField* interval_;
    FormField* timeout_;
    FormField* duration_;
    FormField* packetSize_;
    FormField* echoToken_;
    FormField* dnsName_;
    FormField* payload_;
    FormField* expect_;
    FormField* resolve_;
    FormField* body_;
    FormField* referer_;
    FormField* userAgent_;
    FormField* cookies_;
    FormField* maxRedirects_;

    TitleBar* titleBar_;
    QToolButton* menuButton_;
    PageColumn* column_;
    std::vector<Pair*> pairs_;

    QPushButton* localButton_;
    QPushButton* remoteButton_;
    QButtonGroup* sourceGroup_;
    QLabel* sourceLine_;
    QWidget* remoteBox_;
    FormSelector* nodeSelector_;
    QPushButton* manageNodes_;
    QPushButton* addCenter_;
    QVBoxLayout* centerTiles_;
    std::vector<CenterTile*> centerTileWidgets_;
    QLabel* centerStatusLabel_;
    QLabel* httpsWarning_;

    QToolButton* historyButton_;
    FormSelector* profileSelector_;
    QLabel* description_;
    QWidget* httpBox_;
    FormSelector* versionSelector_;
    FormSelector* methodSelector_;

    QPushButton* startButton_;
    QLabel* banner_;

    QLabel* phaseChip_;
    QLabel* sourceChip_;
    QLabel* targetChip_;
    MetricsPanel* metrics_;
    AddressLinesView* addresses_;
    QLabel* note_;
    QLabel* httpSummary_;
    QLabel* gameLine_;
    QLabel* countLine_;
    SessionSummaryCard* summaryCard_;
    QualityCharts* charts_;

    QPushButton* guideButton_;
    QPushButton* releaseHistoryButton_;
};

// The text of the HTTP result lines from a sample's detail (keys used only when present).
std::string httpSummaryText(const core::Detail& detail);
// "MOTD …", "版本 …", "人数 …" joined with " · ", from a game server's detail.
std::string gameServerLine(const core::Detail& detail);

}  // namespace tw::app::ui
