// The home page's cost as a user meets it, in the application's main window with its theme:
// processor time of the whole process while a local tw-udp run at ten probes a second is shown
// live, beside the same run with no window (the engine's own share); the time of one repaint of
// the page holding 180 chart points, beside the idle page; and resident memory after an hour's
// worth of samples at ten a second streamed by a synthetic node, beside the idle window.
// Without a display it starts itself again under xvfb-run, so the window is really drawn.
// TW_BENCH_PAINTS=1 adds, for the watched run, what was painted and laid out and the time spent
// on each kind of event, which is where to look when the figure grows.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPaintEvent>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/main/theme.hpp"
#include "app/main/tidewell_app.hpp"
#include "app/probe/probe_controller.hpp"
#include "app/storage/app_store.hpp"
#include "app/storage/token_vault.hpp"
#include "app/testing/local_peers.hpp"
#include "app/ui/home_page.hpp"
#include "bench/synthetic_node.hpp"

using namespace std::chrono_literals;

namespace {

struct Settings {
    int cpuSeconds = 60;
    int repaints = 200;
    int hourSamples = 36000;  // one hour at ten a second
};

std::chrono::microseconds cpuTime() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return us(u.ru_utime) + us(u.ru_stime);
}

// Resident memory of this process in MB (10^6 bytes), from /proc.
double residentMB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib * 1024.0 / 1e6;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Spins the event loop until `done` holds or `limit` passes; false on the limit.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QEventLoop loop;
    QTimer poll;
    bool met = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            met = true;
            loop.quit();
        }
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    poll.start(20);
    loop.exec();
    return met || done();
}

void spin(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

QCoro::Task<std::shared_ptr<tw::app::TokenVault>> memoryVault() {
    co_return std::make_shared<tw::app::MemoryTokenVault>();
}

// The application's window with a home page on preferences of its own, loaded.
struct Window {
    std::unique_ptr<tw::app::TidewellApp> window;
    tw::app::ui::HomePage* page = nullptr;

    explicit Window(const QString& prefs) {
        tw::app::ui::HomePage::Services services;
        services.store = std::make_shared<tw::app::AppStore>(
            std::make_unique<QSettings>(prefs, QSettings::IniFormat));
        services.openVault = memoryVault;
        page = new tw::app::ui::HomePage(std::move(services));
        // At the size the application opens with.
        window = std::make_unique<tw::app::TidewellApp>(page);
        window->show();
        runUntil([this] { return page->loaded(); }, 10s);
    }
    // Scrolls the page so the widget of this name is in view, as a user watching it would.
    void scrollTo(const char* name) const {
        auto* area = page->findChild<QScrollArea*>();
        if (auto* target = page->findChild<QWidget*>(QLatin1String(name)); area && target)
            area->ensureWidgetVisible(target, 0, 0);
        spin(300ms);
    }
    void shot(const char* name) const {
        if (const char* dir = std::getenv("TW_BENCH_SHOTS"))
            window->grab().save(QString::fromUtf8(dir) + QLatin1Char('/') + QLatin1String(name));
    }
};

tw::app::SessionConfig udpRun(int port) {
    return tw::app::defaultConfig().with([&](tw::app::SessionConfig& c) {
        c.profileId = "tw-udp";
        c.port = port;
        c.intervalMs = 100;
    });
}

// Percent of one core this process used while `controller` ran `config` for `seconds` (a
// local run lasts until it is stopped).
double runCost(tw::app::ProbeController& controller, const tw::app::SessionConfig& config,
               int seconds, int& samples) {
    const auto before = cpuTime();
    QElapsedTimer wall;
    wall.start();
    auto run = controller.start(config, "", "");
    spin(std::chrono::seconds(seconds));
    const double elapsedUs = static_cast<double>(wall.nsecsElapsed()) / 1e3;
    const auto used = cpuTime() - before;
    auto stop = controller.stop();
    if (!runUntil([&] { return run.isReady() && stop.isReady(); }, 30s))
        std::fprintf(stderr, "the run did not stop\n");
    samples = static_cast<int>(controller.view().summary.sent);
    return 100.0 * static_cast<double>(used.count()) / elapsedUs;
}

struct PaintTimes {
    double medianMs = 0;
    double p95Ms = 0;
};

PaintTimes repaintTimes(QWidget& widget, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer t;
        t.start();
        widget.repaint();
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

bool chartsOnScreen(QWidget& page) {
    for (const char* name : {"latency-chart", "rate-chart"}) {
        auto* chart = page.findChild<QWidget*>(QLatin1String(name));
        if (!chart || !chart->isVisible() || chart->visibleRegion().isEmpty()) return false;
    }
    return true;
}

// Counts paint events per widget class and the area they covered, to see what a sample redraws.
class PaintCounter : public QObject {
  public:
    struct Tally {
        int events = 0;
        double area = 0;
    };
    std::map<QString, Tally> tallies;

  protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Move ||
            e->type() == QEvent::Resize || e->type() == QEvent::UpdateRequest) {
            ++tallies[QString::number(int(e->type())) + QStringLiteral(" ") +
                      QString::fromLatin1(o->metaObject()->className()) + QLatin1Char(' ') +
                      o->objectName()]
                  .events;
        }
        if (e->type() == QEvent::Paint) {
            auto* pe = static_cast<QPaintEvent*>(e);
            auto& t = tallies[QString::fromLatin1(o->metaObject()->className()) + QLatin1Char(' ') +
                              o->objectName()];
            ++t.events;
            t.area += pe->rect().width() * pe->rect().height();
        }
        return false;
    }
};

// Time spent handling each kind of event, counted where the event loop hands it out (nested
// events are inside their outer one), to see where a live run's processor time goes.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    struct Spent {
        int events = 0;
        qint64 ns = 0;
    };
    std::map<int, Spent> spent;
    bool timing = false;

    std::map<QString, Spent> painting;

    bool notify(QObject* receiver, QEvent* event) override {
        if (timing && event->type() == QEvent::Paint) {
            QElapsedTimer t;
            t.start();
            const bool done = QApplication::notify(receiver, event);
            auto& s = painting[QString::fromLatin1(receiver->metaObject()->className())];
            ++s.events;
            s.ns += t.nsecsElapsed();
            if (depth_ == 0) {
                ++spent[int(QEvent::Paint)].events;
                spent[int(QEvent::Paint)].ns += t.nsecsElapsed();
            }
            return done;
        }
        if (!timing || depth_ > 0) return QApplication::notify(receiver, event);
        const int type = int(event->type());
        // Taken before the event is handled: a timer's receiver may delete itself.
        const char* receiverClass = receiver->metaObject()->className();
        ++depth_;
        QElapsedTimer t;
        t.start();
        const bool done = QApplication::notify(receiver, event);
        auto& s = spent[type];
        ++s.events;
        s.ns += t.nsecsElapsed();
        // Timers and queued calls by who received them: which part of the page they drive.
        if (type == int(QEvent::Timer) || type == int(QEvent::MetaCall)) {
            auto& r = painting[QStringLiteral("(event %1 to %2)")
                                   .arg(type)
                                   .arg(QString::fromLatin1(receiverClass))];
            ++r.events;
            r.ns += t.nsecsElapsed();
        }
        --depth_;
        return done;
    }

  private:
    int depth_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("TW_BENCH_UNDER_XVFB")) {
        // Drawn on a real (virtual) X server, as a user's window is, not the offscreen platform.
        ::setenv("TW_BENCH_UNDER_XVFB", "1", 1);
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                   const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1600x2400x24")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::fprintf(stderr, "no display and no xvfb-run; drawing offscreen\n");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    Settings st;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--cpu-seconds") st.cpuSeconds = std::atoi(argv[i + 1]);
        if (a == "--repaints") st.repaints = std::atoi(argv[i + 1]);
        if (a == "--samples") st.hourSamples = std::atoi(argv[i + 1]);
    }
    TimedApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("TidewellBench"));
    tw::app::theme::install(app);
    QTemporaryDir dir;
    tw::app::testing::Reflector reflector;
    std::printf("home page on %s, device pixel ratio %.1f\n",
                qPrintable(QGuiApplication::platformName()), qApp->devicePixelRatio());
    bool pass = true;

    // Processor time: the engine alone; then the same run in the window as it opens (the form
    // on screen), and scrolled down to the live result and charts, as a user watching them.
    int bareSamples = 0, topSamples = 0, shownSamples = 0;
    double bare = 0, top = 0, shown = 0;
    {
        tw::app::ProbeController alone;
        bare = runCost(alone, udpRun(reflector.udp), st.cpuSeconds, bareSamples);
    }
    Window w(dir.filePath(QStringLiteral("cpu.ini")));
    const double idleMB = residentMB();
    top = runCost(w.page->controller(), udpRun(reflector.udp), st.cpuSeconds, topSamples);
    w.scrollTo("charts");
    PaintCounter counter;
    if (std::getenv("TW_BENCH_PAINTS")) {
        app.installEventFilter(&counter);
        app.timing = true;
    }
    shown = runCost(w.page->controller(), udpRun(reflector.udp), st.cpuSeconds, shownSamples);
    app.removeEventFilter(&counter);
    app.timing = false;
    for (const auto& [type, t] : app.spent)
        std::printf("  event %4d: %6d times, %8.3f ms\n", type, t.events, double(t.ns) / 1e6);
    for (const auto& [name, t] : app.painting)
        std::printf("  painting %-36s %6d times, %8.3f ms\n", qPrintable(name), t.events,
                    double(t.ns) / 1e6);
    for (const auto& [name, t] : counter.tallies)
        std::printf("  paints %-40s %6d events %12.0f px\n", qPrintable(name), t.events, t.area);
    std::printf(
        "local tw-udp at 10 probes/s for %d s, %% of one core: no window %.3f (%d probes); "
        "window as opened %.3f (%d); watching the result and charts %.3f (%d)\n",
        st.cpuSeconds, bare, bareSamples, top, topSamples, shown, shownSamples);
    const bool cpuMet = std::max(top, shown) <= 2.0 && shownSamples >= st.cpuSeconds * 9;
    std::printf("goal (window shown at most 2 %% of one core): %s\n", cpuMet ? "met" : "NOT met");
    pass = pass && cpuMet;

    // One repaint with the finished run's 180 points, beside a page that never ran.
    w.scrollTo("charts");
    const std::size_t points = w.page->controller().view().samples.size();
    const bool visible = chartsOnScreen(*w.page);
    spin(200ms);
    w.shot("finished.png");
    const PaintTimes full = repaintTimes(*w.page, st.repaints);
    PaintTimes idle;
    {
        Window fresh(dir.filePath(QStringLiteral("idle.ini")));
        fresh.scrollTo("charts");
        idle = repaintTimes(*fresh.page, st.repaints);
    }
    std::printf(
        "repaint of the home page (%zu chart points, charts %s): median %.3f ms, p95 %.3f "
        "ms; idle page: median %.3f ms, p95 %.3f ms\n",
        points, visible ? "on screen" : "NOT on screen", full.medianMs, full.p95Ms, idle.medianMs,
        idle.p95Ms);
    const bool paintMet = points == tw::app::maxChartSamples && visible && full.medianMs <= 4.0;
    std::printf("goal (median repaint with 180 points within 4 ms): %s\n",
                paintMet ? "met" : "NOT met");
    pass = pass && paintMet;

    // Memory after an hour's worth of samples through the window.
    tw::bench::SyntheticNode node({.events = st.hourSamples, .interval = 0ms});
    tw::app::RemoteNode remote;
    remote.id = "bench";
    remote.name = "bench";
    remote.baseUrl = "http://127.0.0.1:" + std::to_string(node.port());
    auto config = udpRun(1).with([&](tw::app::SessionConfig& c) {
        c.profileId = "tcp-connect";
        c.intervalMs = 200;
        c.durationSec = 300;  // what the node is asked for; this one streams until its count
        c.remote = true;
        c.nodeId = remote.id;
        c.nodes = {remote};
    });
    auto run = w.page->controller().start(config, "", "");
    const bool ended = runUntil([&] { return run.isReady(); }, 600s);
    spin(500ms);
    const int streamed = static_cast<int>(w.page->controller().view().summary.sent);
    if (const auto& banner = w.page->controller().view().banner)
        std::fprintf(stderr, "the streamed run ended with: %s\n", banner->c_str());
    const double afterMB = residentMB();
    std::printf("resident memory: idle window %.1f MB; after %d streamed samples %.1f MB%s\n",
                idleMB, streamed, afterMB, ended ? "" : " (the stream did not end)");
    const bool memMet = ended && streamed == st.hourSamples && afterMB < 100.0;
    std::printf("goal (under 100 MB after an hour of samples): %s\n", memMet ? "met" : "NOT met");
    pass = pass && memMet;
    return pass ? 0 : 1;
}
