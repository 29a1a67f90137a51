#pragma once

// Tiny text models for tests, made by tools/make_tiny_qwen3.py, and the Python oracles in
// tools/ (run with /usr/bin/python3, which has numpy, jinja2 and regex).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>

namespace korvel::testing {

// Runs a script of tools/ and returns its standard output; throws std::runtime_error with its
// standard error when it fails.
std::string runTool(const QString& script, const QStringList& arguments, const QByteArray& input = {});

// A tiny model folder with the maker's options (for example {"--variant", "echo"}), made once
// per process and option set below the test home.
std::filesystem::path tinyTextModel(const QStringList& options = {});

// Copies a model folder into a hub cache as models--<owner>--<name>/snapshots/<commit>/ with
// refs/main naming the commit, the layout the hub client reads.
void placeInHubCache(const std::filesystem::path& model, const std::filesystem::path& cacheRoot, const std::string& repo);

} // namespace korvel::testing
