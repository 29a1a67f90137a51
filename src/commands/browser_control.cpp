#include "commands/browser_control.h"

#include "commands/command_text.h"
#include "engine/async/thread_pool_executor.h"
#include "engine/text_inserter.h"
#include "platform/browser_tabs.h"
#include "platform/clock.h"
#include "platform/frontmost_application.h"
#include "platform/key_synthesizer.h"
#include "platform/paths.h"
#include "platform/scroll_wheel.h"
#include "platform/workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvel {

using ChromeProfile = BrowserControl::ChromeProfile;

namespace {

// Lower-cased, composed runs of characters that are letters or numbers; a character with a
// combining mark counts by its base.
QStringList words(const QString& text)
{
    const QString lower = text.toLower().normalized(QString::NormalizationForm_C);
    const std::vector<int> bounds = CommandText::bounds(lower);
    QStringList result;
    QString current;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        const QStringView character = QStringView(lower).mid(bounds[k], bounds[k + 1] - bounds[k]);
        const char32_t first = character[0].isHighSurrogate() && character.size() > 1
                                   ? QChar::surrogateToUcs4(character[0], character[1])
                                   : character[0].unicode();
        if (QChar::isLetterOrNumber(first)) {
            current += character;
        } else if (!current.isEmpty()) {
            result.push_back(current);
            current.clear();
        }
    }
    if (!current.isEmpty())
        result.push_back(current);
    return result;
}

} // namespace

std::optional<int> BrowserControl::bestMatch(const QString& query, const QStringList& candidates)
{
    const QStringList q = words(query);
    if (q.isEmpty())
        return std::nullopt;
    std::optional<int> best;
    int bestScore = 0;
    int bestLength = 0;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QStringList own = words(candidates[i]);
        const QSet<QString> set(own.begin(), own.end());
        const QString joined = own.join(QString());
        int score = 0;
        for (const QString& word : q)
            if (set.contains(word) || joined.contains(word))
                ++score;
        if (score < 1 || 2 * score < q.size())
            continue;
        const int length = CommandText::length(candidates[i]);
        if (!best || score > bestScore || (score == bestScore && length < bestLength)) {
            best = int(i);
            bestScore = score;
            bestLength = length;
        }
    }
    return best;
}

namespace {

using VoiceCommands::TabAction;

// A Chromium-family browser as it shows itself on Linux.
struct Browser {
    QString identifier;    // its desktop-file id
    QStringList wmClasses; // WM_CLASS parts of its windows, lower-cased
    QStringList programs;  // file names of its running program
    QString configFolder;  // its user-data folder under the configuration folder
    QString program;       // what starts it from PATH
    QString label;         // how the texts name it
};

// In the order the first running one is chosen. Safari and Arc have no Linux build.
const QList<Browser>& chromeFamily()
{
    static const QList<Browser> browsers{
        {"google-chrome", {"google-chrome"}, {"chrome"}, "google-chrome", "google-chrome", "Chrome"},
        {"chromium", {"chromium", "chromium-browser"}, {"chromium", "chromium-browser"}, "chromium", "chromium", "Chromium"},
        {"brave-browser", {"brave-browser"}, {"brave"}, "BraveSoftware/Brave-Browser", "brave-browser", "Brave"},
        {"microsoft-edge", {"microsoft-edge"}, {"msedge"}, "microsoft-edge", "microsoft-edge", "Edge"},
        {"vivaldi-stable", {"vivaldi-stable"}, {"vivaldi-bin"}, "vivaldi", "vivaldi", "Vivaldi"},
    };
    return browsers;
}

// The browsers whose profiles are offered.
const QStringList profileBrowsers{"google-chrome", "chromium"};

// The services of one action; the desktop's own are reached only when the action needs them.
struct Desk {
    const TextInserter& typing;
    const BrowserControl::Platform& services;

    FrontmostApplication& windows() const { return services.windows ? *services.windows : FrontmostApplication::system(); }
    ScrollWheel& wheel() const { return services.wheel ? *services.wheel : ScrollWheel::system(); }
    BrowserTabs& tabs() const { return services.tabs ? *services.tabs : BrowserTabs::system(); }
    Workspace& workspace() const { return services.workspace ? *services.workspace : Workspace::system(); }
};

const QString noKeys = "Couldn't press the keys: typing into other windows needs an X display with the XTEST extension";

const Browser* browserById(const QString& identifier)
{
    for (const Browser& browser : chromeFamily())
        if (browser.identifier == identifier)
            return &browser;
    return nullptr;
}

bool ownsWindow(const Browser& browser, const FrontmostApplication::Window& window)
{
    return browser.wmClasses.contains(window.wmInstance.toLower()) || browser.wmClasses.contains(window.wmClass.toLower());
}

// The frontmost application when it is a supported browser, else the first supported browser
// that is running.
const Browser* targetBrowser(const Desk& d)
{
    FrontmostApplication& desktop = d.windows();
    if (const auto front = desktop.frontmost())
        for (const Browser& browser : chromeFamily())
            if (browser.identifier == front->identifier || ownsWindow(browser, front->window))
                return &browser;
    const QStringList running = desktop.runningPrograms();
    for (const Browser& browser : chromeFamily())
        for (const QString& program : browser.programs)
            if (running.contains(program))
                return &browser;
    return nullptr;
}

QString configHome()
{
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    return QDir::isAbsolutePath(configured) ? QDir::cleanPath(configured) : Paths::home() + "/.config";
}

// The user-data folders one process of the browser names (--user-data-dir, which recent browsers
// need before they open a remote-debugging port). Its arguments as it was given them, or, once it
// has rewritten its process title as Chromium's processes do, all of them joined by spaces into
// one: there a folder runs to some later space or to the end (folder names may hold spaces, and
// other flags follow), and the longest of those that is a folder is the one.
QStringList userDataFoldersOf(QStringList arguments)
{
    const QString flag = "--user-data-dir=";
    QStringList folders;
    for (const QString& argument : arguments)
        if (argument.startsWith(flag) && QDir::isAbsolutePath(argument.mid(flag.size())))
            folders.push_back(QDir::cleanPath(argument.mid(flag.size())));
    while (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast(); // a rewritten title may be padded with zero bytes
    if (!folders.isEmpty() || arguments.size() != 1)
        return folders;
    const QString& title = arguments.first();
    for (qsizetype at = title.indexOf(" " + flag); at >= 0; at = title.indexOf(" " + flag, at + 1)) {
        const QString rest = title.mid(at + 1 + flag.size());
        if (!QDir::isAbsolutePath(rest))
            continue;
        for (qsizetype end = rest.size(); end > 0; end = rest.lastIndexOf(u' ', end - 1))
            if (QFileInfo(rest.left(end)).isDir()) {
                folders.push_back(QDir::cleanPath(rest.left(end)));
                break;
            }
    }
    return folders;
}

// The user-data folders of the browser: those its running processes were started with, then its
// default one.
QStringList userDataFolders(const Desk& d, const Browser& browser)
{
    QStringList folders;
    for (const QString& program : browser.programs)
        for (const QStringList& arguments : d.windows().commandLines(program))
            folders += userDataFoldersOf(arguments);
    folders.push_back(configHome() + "/" + browser.configFolder);
    folders.removeDuplicates();
    return folders;
}

QString userDataFolder(const Browser& browser) { return configHome() + "/" + browser.configFolder; }

// The tabs from the first of the folders whose endpoint answers, and that folder; the last
// folder's reason when none does. Only the endpoints are asked: any thread.
std::pair<BrowserTabs::Listing, QString> readTabs(BrowserTabs& tabs, const QStringList& folders)
{
    for (const QString& folder : folders) {
        BrowserTabs::Listing listing = tabs.tabs(folder);
        if (listing.tabs || folder == folders.last())
            return {std::move(listing), folder};
    }
    return {};
}

std::pair<BrowserTabs::Listing, QString> readTabs(const Desk& d, const Browser& browser)
{
    return readTabs(d.tabs(), userDataFolders(d, browser));
}

// Command chords are Ctrl chords here.
ModifierFlags linuxFlags(ModifierFlags flags)
{
    if (flags & ModifierFlag::command)
        flags = (flags & ~ModifierFlag::command) | ModifierFlag::control;
    return flags;
}

// Posts one chord after the modifier wait; false when no keys can be sent at all.
bool postChord(const Desk& d, VirtualKey key, ModifierFlags flags)
{
    KeySynthesizer& keys = *d.typing.platform().keys;
    if (!keys.isAvailable())
        return false;
    d.typing.waitForModifierRelease();
    keys.press(key, linuxFlags(flags));
    return true;
}

QString chord(const Desk& d, VirtualKey key, ModifierFlags flags, const QString& done)
{
    return postChord(d, key, flags) ? done : noKeys;
}

constexpr VirtualKey digitKeys[9] = {VirtualKey::Digit9, VirtualKey::Digit1, VirtualKey::Digit2,
                                     VirtualKey::Digit3, VirtualKey::Digit4, VirtualKey::Digit5,
                                     VirtualKey::Digit6, VirtualKey::Digit7, VirtualKey::Digit8};

QString quoted(const QString& text) { return QString(u'\u201C') + text + QString(u'\u201D'); }

// The request half of switching to a tab by title: the listing, the match and the endpoint's
// activation, nothing of the desktop, so it runs on any thread.
QString switchTabByTitle(BrowserTabs& tabs, const QStringList& folders, const QString& query)
{
    const auto [listing, folder] = readTabs(tabs, folders);
    if (!listing.tabs)
        return "Couldn't read the browser's tabs: " + listing.error;
    QStringList titles;
    for (const BrowserTabs::Tab& tab : *listing.tabs)
        titles.push_back(tab.title);
    const std::optional<int> index = BrowserControl::bestMatch(query, titles);
    if (!index)
        return "No tab matching " + quoted(query);
    const BrowserTabs::Tab& tab = listing.tabs->at(*index);
    if (const QString error = tabs.activate(folder, tab.id); !error.isEmpty())
        return "Couldn't switch tab: " + error;
    return "Switched to tab " + quoted(tab.title);
}

QString selectTabMatching(const Desk& d, const QString& query)
{
    const Browser* browser = targetBrowser(d);
    if (!browser)
        return "No supported browser is running";
    return switchTabByTitle(d.tabs(), userDataFolders(d, *browser), query);
}

// Raises a window of the browser when another application is in front, so that keys reach it.
void bringForward(const Desk& d, const Browser& browser)
{
    FrontmostApplication& desktop = d.windows();
    if (const auto front = desktop.frontmost(); front && ownsWindow(browser, front->window))
        return;
    for (const FrontmostApplication::Window& window : desktop.windows())
        if (ownsWindow(browser, window)) {
            desktop.activate(window.id);
            return;
        }
}

// The title of the browser's window, which names the tab in front.
QString browserTitle(const Desk& d, const Browser& browser)
{
    for (const FrontmostApplication::Window& window : d.windows().windows())
        if (ownsWindow(browser, window))
            return window.title;
    return {};
}

constexpr std::chrono::milliseconds titlePoll{20};
constexpr std::chrono::milliseconds titleWaitLimit{500};

// One key step between tabs. Chromium switches tabs a moment after the key, and a step that comes
// before the last switch has landed counts from the tab before it: each step waits until the
// window's title has changed (at most half a second: a tab of the same title shows no change).
void stepTabs(const Desk& d, const Browser& browser, VirtualKey key, ModifierFlags flags)
{
    const QString before = browserTitle(d, browser);
    postChord(d, key, flags);
    Clock& clock = *d.typing.platform().clock;
    const auto deadline = clock.now() + titleWaitLimit;
    while (browserTitle(d, browser) == before && clock.now() < deadline)
        clock.sleep(titlePoll);
}

// Whether the position is counted from the browser's tab list (else the keys reach it alone).
bool needsTabList(int n) { return n > 8; }

// The desktop half of switching to the tab at a position beyond the eighth, once the listing is in.
QString selectTabPosition(const Desk& d, int n, const Browser& browser, const BrowserTabs::Listing& listing);

QString selectTabPosition(const Desk& d, int n)
{
    if (n < 0)
        return "No tab " + QString::number(n);
    if (!needsTabList(n))
        return chord(d, digitKeys[n], ModifierFlag::command, n == 0 ? QString("Last tab") : "Tab " + QString::number(n));
    const Browser* browser = targetBrowser(d);
    if (!browser)
        return "No supported browser is running";
    return selectTabPosition(d, n, *browser, readTabs(d, *browser).first);
}

QString selectTabPosition(const Desk& d, int n, const Browser& browser, const BrowserTabs::Listing& listing)
{
    if (!listing.tabs)
        return "Couldn't read the browser's tabs: " + listing.error;
    if (listing.tabs->size() < n)
        return "No tab " + QString::number(n);
    // The endpoint lists the tabs of every window and does not say which window holds which, but
    // the keys below count within one window: only with one window do the two counts agree.
    int browserWindows = 0;
    for (const FrontmostApplication::Window& window : d.windows().windows())
        browserWindows += ownsWindow(browser, window);
    if (browserWindows > 1)
        return "Tab " + QString::number(n) + " can't be counted with several browser windows open; say its title instead";
    if (!d.typing.platform().keys->isAvailable())
        return noKeys;
    // The browser keys reach the eighth tab directly; from there the next tabs follow in order.
    bringForward(d, browser);
    stepTabs(d, browser, VirtualKey::Digit8, ModifierFlag::command);
    for (int k = 8; k < n; ++k)
        stepTabs(d, browser, VirtualKey::Tab, ModifierFlag::control);
    return "Tab " + QString::number(n);
}

// Pixels one wheel click scrolls in the common browsers and toolkits here (three lines).
constexpr int pixelsPerClick = 50;
// "To the top" and "to the bottom" scroll this far at most.
constexpr int maxClicks = 1000;

std::optional<QRect> frontWindowBounds(const Desk& d)
{
    FrontmostApplication& desktop = d.windows();
    const auto front = desktop.frontmost();
    if (!front)
        return std::nullopt;
    if (front->window.frame.height() > 100)
        return front->window.frame;
    if (front->pid > 0)
        for (const FrontmostApplication::Window& window : desktop.windows())
            if (window.pid == front->pid && window.frame.height() > 100)
                return window.frame;
    return std::nullopt;
}

QString scroll(const Desk& d, const TabAction& action)
{
    const std::optional<QRect> bounds = frontWindowBounds(d);
    if (!bounds)
        return "No window to scroll";
    const int distance = int(std::lround(std::max(0.75 * bounds->height(), 200.0)));
    const int page = std::max(1, int(std::lround(double(distance) / pixelsPerClick)));
    int clicks = 0;
    switch (action.kind) {
    case TabAction::Kind::scrollUp: clicks = page; break;
    case TabAction::Kind::scrollDown: clicks = -page; break;
    case TabAction::Kind::scrollToTop: clicks = std::min(maxClicks, 1'000'000 / pixelsPerClick); break;
    default: clicks = -std::min(maxClicks, 1'000'000 / pixelsPerClick); break;
    }
    const QPoint centre(bounds->x() + bounds->width() / 2, bounds->y() + bounds->height() / 2);
    if (!d.wheel().scroll(centre, clicks))
        return "Couldn't scroll: scrolling other windows needs an X display with the XTEST extension";
    return action.caseName();
}

// Raises the next (or previous) window of the application in front, in the window manager's
// order of its windows.
QString cycleWindows(const Desk& d, int step, const QString& done)
{
    FrontmostApplication& desktop = d.windows();
    const auto front = desktop.frontmost();
    if (!front)
        return "No window to switch to";
    QList<FrontmostApplication::Window> own;
    for (const FrontmostApplication::Window& window : desktop.windows())
        if (window.wmClass == front->window.wmClass && window.wmInstance == front->window.wmInstance)
            own.push_back(window);
    qsizetype at = -1;
    for (qsizetype i = 0; i < own.size(); ++i)
        if (own[i].id == front->window.id)
            at = i;
    if (at < 0 || own.size() < 2)
        return "No other window of " + front->name;
    const qsizetype next = (at + step + own.size()) % own.size();
    if (!desktop.activate(own[next].id))
        return "Couldn't switch windows: the window manager did not answer";
    return done;
}

QList<ChromeProfile> profilesOf(const Browser& browser)
{
    QFile file(userDataFolder(browser) + "/Local State");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonObject cache = document.object().value("profile").toObject().value("info_cache").toObject();
    QList<ChromeProfile> out;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        const QJsonValue name = it.value().toObject().value("name");
        if (name.isString())
            out.push_back({it.key(), name.toString(), browser.identifier});
    }
    std::sort(out.begin(), out.end(), [](const ChromeProfile& a, const ChromeProfile& b) { return a.directory < b.directory; });
    return out;
}

QString switchToProfile(const Desk& d, const QString& spoken)
{
    const std::optional<ChromeProfile> profile = BrowserControl::findProfile(spoken);
    if (!profile)
        return "No Chrome profile " + quoted(spoken);
    const Browser& browser = *browserById(profile->browser);
    FrontmostApplication& desktop = d.windows();
    for (const FrontmostApplication::Window& window : desktop.windows()) {
        if (!ownsWindow(browser, window))
            continue;
        if ((window.title.endsWith(" - " + profile->name) || window.title.endsWith(QStringLiteral(u" \u2013 ") + profile->name))
            && desktop.activate(window.id))
            return "Switched to the " + browser.label + " window for profile " + quoted(profile->name);
    }
    const Workspace::Result started =
        d.workspace().startProgram(browser.program, {"--profile-directory=" + profile->directory});
    if (!started)
        return "Couldn't open " + browser.label + " profile " + quoted(profile->name) + ": " + started.error;
    return "Opened " + browser.label + " profile " + quoted(profile->name) + " (no window of it was found by title)";
}

} // namespace

BrowserControl::BrowserControl() = default;

BrowserControl::BrowserControl(const TextInserter& typing, const Platform& services)
    : typing_(typing), services_(services)
{
}

QString BrowserControl::perform(const TabAction& action) const
{
    const Desk d{typing_, services_};
    using Kind = TabAction::Kind;
    using namespace ModifierFlag;
    switch (action.kind) {
    case Kind::tab: return selectTabMatching(d, action.text);
    case Kind::tabNumber: return selectTabPosition(d, action.number);
    case Kind::profile: return switchToProfile(d, action.text);
    case Kind::nextTab: return chord(d, VirtualKey::Tab, control, "Next tab");
    case Kind::previousTab: return chord(d, VirtualKey::Tab, control | shift, "Previous tab");
    case Kind::scrollDown:
    case Kind::scrollUp:
    case Kind::scrollToTop:
    case Kind::scrollToBottom: return scroll(d, action);
    case Kind::nextWindow: return cycleWindows(d, 1, "Next window");
    case Kind::previousWindow: return cycleWindows(d, -1, "Previous window");
    case Kind::newTab: return chord(d, VirtualKey::T, command, "New tab");
    case Kind::closeTab: return chord(d, VirtualKey::W, command, "Closed tab");
    case Kind::reopenTab: return chord(d, VirtualKey::T, command | shift, "Reopened tab");
    case Kind::newWindow: return chord(d, VirtualKey::N, command, "New window");
    }
    return {};
}

Task<QString> BrowserControl::performAsync(TabAction action, Executor& requests) const
{
    using Kind = TabAction::Kind;
    const bool byTitle = action.kind == Kind::tab;
    const bool byList = action.kind == Kind::tabNumber && needsTabList(action.number);
    if (!byTitle && !byList)
        co_return perform(action);
    // Copies, so the task does not depend on this control outliving it.
    const TextInserter typing = typing_;
    const Platform services = services_;
    // Which browser and which of its folders: the desktop's answer, read here.
    const Desk d{typing, services};
    const Browser* browser = targetBrowser(d);
    if (!browser)
        co_return QString("No supported browser is running");
    BrowserTabs* tabs = &d.tabs();
    const QStringList folders = userDataFolders(d, *browser);
    if (byTitle) {
        const QString query = action.text;
        const auto request = [tabs, folders, query] { return switchTabByTitle(*tabs, folders, query); };
        co_return co_await runOn(requests, request);
    }
    const auto request = [tabs, folders] { return readTabs(*tabs, folders).first; };
    const BrowserTabs::Listing listing = co_await runOn(requests, request);
    // Back on the calling thread: the count of windows, the raise and the keys.
    co_return selectTabPosition(d, action.number, *browser, listing);
}

Executor& BrowserControl::requestThread()
{
    static ThreadPoolExecutor thread(1, "browser-tabs");
    return thread;
}

QList<ChromeProfile> BrowserControl::chromeProfiles()
{
    QList<ChromeProfile> out;
    for (const QString& identifier : profileBrowsers)
        out += profilesOf(*browserById(identifier));
    return out;
}

std::optional<ChromeProfile> BrowserControl::findProfile(const QString& spoken)
{
    const QList<ChromeProfile> profiles = chromeProfiles();
    QStringList names;
    for (const ChromeProfile& profile : profiles)
        names.push_back(profile.name);
    if (const std::optional<int> index = bestMatch(spoken, names))
        return profiles.at(*index);
    return std::nullopt;
}

} // namespace korvel
