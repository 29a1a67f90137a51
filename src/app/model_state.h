#pragma once

#include <QString>

#include <utility>

namespace korvel {

// The state of the speech model or the text model.
struct ModelState {
    enum class Kind { loading, ready, failed };
    Kind kind = Kind::loading;
    QString message; // only for failed

    static ModelState loading() { return {Kind::loading, {}}; }
    static ModelState ready() { return {Kind::ready, {}}; }
    static ModelState failed(QString message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const ModelState& other) const
    {
        return kind == other.kind && (kind != Kind::failed || message == other.message);
    }
};

} // namespace korvel
