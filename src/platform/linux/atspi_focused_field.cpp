#include "platform/linux/atspi_focused_field.h"

#include "platform/linux/accessibility_status_bus.h"
#include "platform/linux/x11_display.h"

#include <QFileInfo>

// glib and libatspi use names Qt defines as macros; keep them apart.
#undef signals
#include <atspi/atspi.h>

#include <X11/Xlib.h>

namespace korvel {

namespace {

// Limits of one search for the focused element, so that a huge tree (a web page) cannot stall
// the caller.
constexpr int maxVisited = 4000;
constexpr int maxDepth = 64;
constexpr int callTimeoutMs = 500;

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { clear(); }
    GError** operator&() { return &error; }
    bool failed() const { return error != nullptr; }
    void clear()
    {
        if (error)
            g_error_free(error);
        error = nullptr;
    }
};

template <typename T>
struct Ref {
    T* object = nullptr;
    Ref() = default;
    explicit Ref(T* o) : object(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object(other.object) { other.object = nullptr; }
    Ref& operator=(Ref&& other) noexcept
    {
        std::swap(object, other.object);
        return *this;
    }
    ~Ref()
    {
        if (object)
            g_object_unref(object);
    }
    T* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

bool ensureAtspi()
{
    static const bool ready = [] {
        if (!sessionBusConfigured() && qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS"))
            return false;
        atspi_set_timeout(callTimeoutMs, 5000);
        return atspi_init() >= 0;
    }();
    return ready;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state)
{
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

bool holdsText(AtspiAccessible* accessible)
{
    return bool(Ref<AtspiText>(atspi_accessible_get_text_iface(accessible)));
}

// The first element of the subtree that has the focus; with `needText`, the first that also
// holds text.
Ref<AtspiAccessible> searchTree(AtspiAccessible* node, int depth, int& visited, bool needText = false)
{
    if (++visited > maxVisited || depth > maxDepth)
        return {};
    if (hasState(node, ATSPI_STATE_FOCUSED)) {
        if (holdsText(node))
            return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(node)));
        if (!needText) {
            // Qt 5 reports the focus on a widget whose focus proxy has it as well, and that widget
            // comes first: KTextEditor's view around its document. The field is focused inside it.
            if (auto field = searchTree(node, depth, visited, true))
                return field;
            return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(node)));
        }
    }
    // Lists and tables that manage their descendants can hold thousands of rows; the focus is
    // reported on the container itself there.
    if (hasState(node, ATSPI_STATE_MANAGES_DESCENDANTS))
        return {};
    ErrorSlot error;
    const int children = atspi_accessible_get_child_count(node, &error);
    if (error.failed())
        return {};
    for (int i = 0; i < children && visited <= maxVisited; ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (!child)
            continue;
        if (auto found = searchTree(child.get(), depth + 1, visited, needText))
            return found;
    }
    return {};
}

// One round trip where the toolkit offers it (GTK, the browsers); a walk of the tree elsewhere.
Ref<AtspiAccessible> focusedIn(AtspiAccessible* window)
{
    if (Ref<AtspiCollection> collection{atspi_accessible_get_collection_iface(window)}) {
        Ref<AtspiStateSet> focused(atspi_state_set_new(nullptr));
        atspi_state_set_add(focused.get(), ATSPI_STATE_FOCUSED);
        Ref<AtspiMatchRule> rule(atspi_match_rule_new(focused.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                      ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                      nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
        ErrorSlot error;
        GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                       1, TRUE, &error);
        if (matches) {
            Ref<AtspiAccessible> found;
            for (guint i = 0; i < matches->len; ++i) {
                auto* match = g_array_index(matches, AtspiAccessible*, i);
                if (!found)
                    found = Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(match)));
                g_object_unref(match);
            }
            g_array_free(matches, TRUE);
            if (!error.failed()) {
                if (!found && hasState(window, ATSPI_STATE_FOCUSED))
                    found = Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(window)));
                return found;
            }
        }
    }
    int visited = 0;
    return searchTree(window, 0, visited);
}

Ref<AtspiAccessible> findFocused()
{
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop)
        return {};
    // The cache of applications, windows and states is kept up to date only while someone runs
    // the accessibility bus's event loop; a read must not trust it.
    atspi_accessible_clear_cache(desktop.get());
    const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (int a = 0; a < apps; ++a) {
        Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
        if (!app)
            continue;
        const int windows = atspi_accessible_get_child_count(app.get(), nullptr);
        for (int w = 0; w < windows; ++w) {
            Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
            // Every application keeps a focused element of its own; the one that counts is in
            // the window that is active.
            if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE))
                continue;
            if (auto found = focusedIn(window.get()))
                return found;
        }
    }
    return {};
}

QString fromUtf8(gchar* text)
{
    QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

std::optional<QString> placeholderOf(AtspiAccessible* accessible)
{
    ErrorSlot error;
    GHashTable* attributes = atspi_accessible_get_attributes(accessible, &error);
    if (!attributes)
        return std::nullopt;
    std::optional<QString> placeholder;
    if (const auto* value = static_cast<const gchar*>(g_hash_table_lookup(attributes, "placeholder-text")))
        placeholder = QString::fromUtf8(value);
    g_hash_table_unref(attributes);
    return placeholder;
}

bool frontmostWindowExists(const std::shared_ptr<X11Display>& display)
{
    if (!display)
        return false;
    Display* d = display->handle();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None)
        return false;
    if (focus != PointerRoot)
        return true;
    // Focus follows the pointer: whatever top-level window is under it.
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &x, &y, &mask);
    return child != None;
}

} // namespace

bool sessionBusConfigured()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return !address.startsWith("disabled:");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + "/bus");
}

AtspiOffsetUnit atspiOffsetUnit(const QString& text, long reportedCount)
{
    const long units = long(text.size());
    const long points = long(text.toUcs4().size());
    if (reportedCount == points)
        return AtspiOffsetUnit::codePoints; // also when the two agree: then it makes no difference
    if (reportedCount == units)
        return AtspiOffsetUnit::utf16;
    return AtspiOffsetUnit::unknown;
}

std::optional<qsizetype> atspiOffsetToUtf16(const QString& text, long offset, AtspiOffsetUnit unit)
{
    if (offset < 0 || unit == AtspiOffsetUnit::unknown)
        return std::nullopt;
    if (unit == AtspiOffsetUnit::utf16)
        return offset <= text.size() ? std::optional<qsizetype>(offset) : std::nullopt;
    qsizetype position = 0;
    for (long i = 0; i < offset; ++i) {
        if (position >= text.size())
            return std::nullopt;
        position += text.at(position).isHighSurrogate() && position + 1 < text.size()
                && text.at(position + 1).isLowSurrogate()
            ? 2
            : 1;
    }
    return position;
}

AtspiFocusedField::AtspiFocusedField(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

std::optional<FocusedField::Element> AtspiFocusedField::focusedElement()
{
    if (!ensureAtspi())
        return std::nullopt;
    Ref<AtspiAccessible> focused = findFocused();
    if (!focused)
        return std::nullopt;
    Element element;
    element.placeholder = placeholderOf(focused.get());
    element.password = atspi_accessible_get_role(focused.get(), nullptr) == ATSPI_ROLE_PASSWORD_TEXT;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(focused.get()));
    if (!text)
        return element;

    ErrorSlot error;
    const int count = atspi_text_get_character_count(text.get(), &error);
    if (error.failed() || count < 0)
        return element;
    gchar* raw = atspi_text_get_text(text.get(), 0, count, &error);
    if (error.failed() || !raw) {
        g_free(raw);
        return element;
    }
    QString value = fromUtf8(raw);
    // Rich-text editors report their line and paragraph breaks as U+2028 and U+2029.
    value.replace(QChar(0x2028), u'\n').replace(QChar(0x2029), u'\n');
    element.value = value;

    const AtspiOffsetUnit unit = atspiOffsetUnit(value, count);
    const int selections = atspi_text_get_n_selections(text.get(), &error);
    if (error.failed())
        return element;
    if (selections > 0) {
        AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
        if (range && !error.failed()) {
            const auto start = atspiOffsetToUtf16(value, std::min(range->start_offset, range->end_offset), unit);
            const auto end = atspiOffsetToUtf16(value, std::max(range->start_offset, range->end_offset), unit);
            if (start && end) {
                element.selectedTextRange = TextRange{*start, *end - *start};
                element.selectedText = value.mid(*start, *end - *start);
            }
        }
        g_free(range);
    } else {
        const int caret = atspi_text_get_caret_offset(text.get(), &error);
        if (!error.failed()) {
            if (const auto location = atspiOffsetToUtf16(value, caret, unit))
                element.selectedTextRange = TextRange{*location, 0};
        }
        element.selectedText = QString();
    }
    return element;
}

std::optional<bool> AtspiFocusedField::focusedPassword()
{
    if (!ensureAtspi())
        return std::nullopt;
    Ref<AtspiAccessible> focused = findFocused();
    if (!focused)
        return std::nullopt;
    return atspi_accessible_get_role(focused.get(), nullptr) == ATSPI_ROLE_PASSWORD_TEXT;
}

bool AtspiFocusedField::exposeFrontmostApplication()
{
    if (!frontmostWindowExists(display_) || !sessionBusConfigured())
        return false;
    const std::unique_ptr<AccessibilityStatusBus> bus = AccessibilityStatusBus::open();
    if (!bus)
        return false;
    // The desktop's general accessibility switch, which assistive tools turn on; toolkits that
    // watch it publish their widgets. The screen-reader switch is never touched: desktops start a
    // screen reader when it goes on.
    const std::optional<bool> enabled = bus->read("IsEnabled");
    return enabled && (*enabled || bus->write("IsEnabled", true));
}

FocusedField& FocusedField::system()
{
    static AtspiFocusedField field(X11Display::shared());
    return field;
}

} // namespace korvel
