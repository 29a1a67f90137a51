#include "engine/recording_recovery.h"

#include "engine/debug_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace {

std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

void putLe32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Where a 16-bit mono PCM WAV file's samples begin, and what its header says about them.
struct Layout {
    qint64 dataOffset = 0;     // first byte of the samples
    std::uint32_t claimed = 0; // the data chunk's size as the header has it
    qint64 fileSize = 0;
};

std::optional<Layout> layout(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    std::array<unsigned char, 4096> head{};
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    bool pcm16Mono = false;
    std::size_t at = 12;
    while (at + 8 <= std::size_t(got)) {
        const unsigned char* chunk = head.data() + at;
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && at + 8 + 16 <= std::size_t(got)) {
            const unsigned char* f = chunk + 8;
            // PCM (1) or the extensible form (0xFFFE) that names PCM further on; one channel, 16 bits.
            pcm16Mono = (le16(f) == 1 || le16(f) == 0xFFFE) && le16(f + 2) == 1 && le16(f + 14) == 16;
        }
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!pcm16Mono)
                return std::nullopt;
            return Layout{qint64(at + 8), size, qint64(st.st_size)};
        }
        at += 8 + std::size_t(size) + (size & 1);
    }
    return std::nullopt;
}

qint64 heldBytes(const Layout& l) { return std::max<qint64>(l.fileSize - l.dataOffset, 0) & ~qint64(1); }

// The marker's writer still runs this program: its recording is open, not abandoned.
bool writerAlive(const QString& marker)
{
    QFile file(marker);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const qint64 pid = file.readAll().trimmed().toLongLong(&ok);
    if (!ok || pid <= 0 || pid == qint64(::getpid()) || ::kill(pid_t(pid), 0) != 0)
        return false;
    const QString self = QFileInfo("/proc/self/exe").symLinkTarget();
    return !self.isEmpty() && QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget() == self;
}

} // namespace

QString RecordingRecovery::markerPath(const QString& wavPath)
{
    const QFileInfo info(wavPath);
    return info.path() + "/." + info.fileName() + ".open";
}

void RecordingRecovery::markOpen(const QString& wavPath)
{
    const QString marker = markerPath(wavPath);
    const QByteArray path = QFile::encodeName(marker);
    // Made new, never opened through whatever is at its name: a link there could lead anywhere.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.constData(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        struct stat st{};
        const bool link = ::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode);
        // Removing a link leaves what it leads to as it is.
        if (::unlink(path.constData()) == 0) {
            if (link)
                DebugLog::write("Replaced the link at " + marker + " with a recording marker; the link was not followed");
            fd = ::open(path.constData(), flags, 0600);
        }
    }
    if (fd < 0)
        return; // without it a killed recording is still found by its header
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    (void)!::write(fd, pid.constData(), std::size_t(pid.size()));
    ::close(fd);
}

void RecordingRecovery::markClosed(const QString& wavPath) { QFile::remove(markerPath(wavPath)); }

std::optional<bool> RecordingRecovery::headerAgrees(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const std::optional<Layout> l = layout(fd);
    ::close(fd);
    if (!l)
        return std::nullopt;
    return qint64(l->claimed) == l->fileSize - l->dataOffset;
}

std::optional<std::int64_t> RecordingRecovery::repairHeader(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::int64_t> samples;
    if (const std::optional<Layout> l = layout(fd)) {
        const qint64 bytes = std::min<qint64>(heldBytes(*l), 0xFFFFFFFFLL - l->dataOffset);
        unsigned char riff[4];
        unsigned char data[4];
        putLe32(riff, std::uint32_t(l->dataOffset + bytes - 8));
        putLe32(data, std::uint32_t(bytes));
        const bool ok = (l->dataOffset + bytes == l->fileSize || ::ftruncate(fd, l->dataOffset + bytes) == 0) &&
                        ::pwrite(fd, riff, 4, 4) == 4 && ::pwrite(fd, data, 4, l->dataOffset - 4) == 4 &&
                        ::fsync(fd) == 0;
        if (ok)
            samples = bytes / 2;
    }
    ::close(fd);
    return samples;
}

std::vector<RecordingRecovery::Recovered> RecordingRecovery::recover(const QString& folder, const QSet<QString>& known,
                                                                     std::int64_t minimumSamples)
{
    std::vector<Recovered> found;
    const QDir dir(folder);
    // Names sort by start time, so the oldest comes first.
    const QStringList names = dir.entryList({"*.wav"}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        const QString marker = markerPath(path);
        const bool marked = QFile::exists(marker);
        if (marked && writerAlive(marker))
            continue;
        const std::optional<bool> agrees = headerAgrees(path);
        if (!marked && agrees.value_or(true))
            continue; // closed properly, or no recording of ours
        const qint64 size = QFileInfo(path).size();
        if (!agrees && size > 44) {
            DebugLog::write("Couldn't recover recording " + name + ": it is no 16 kHz mono WAV file");
            continue;
        }
        const std::optional<std::int64_t> samples = agrees ? repairHeader(path) : std::optional<std::int64_t>(0);
        if (!samples) {
            DebugLog::write("Couldn't recover recording " + name + ": its header cannot be rewritten");
            continue;
        }
        if (known.contains(name)) {
            QFile::remove(marker);
            continue;
        }
        if (*samples < minimumSamples) {
            QFile::remove(path);
            QFile::remove(marker);
            DebugLog::write("Removed recording " + name + ", left unclosed with almost no audio");
            continue;
        }
        // The marker stays until the caller's entry for it is on the disk: a crash before that
        // finds it again at the next launch.
        if (!marked)
            markOpen(path);
        QDateTime written = QFileInfo(path).lastModified().toUTC();
        written.setTime(QTime(written.time().hour(), written.time().minute(), written.time().second()));
        found.push_back({name, *samples, written});
        DebugLog::write(QString::asprintf("Recovered recording %s (%.1f s), left unclosed by a crash",
                                          qPrintable(name), double(*samples) / 16000.0));
    }
    return found;
}

} // namespace korvel
