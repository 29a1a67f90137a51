#include "engine/recording_recovery.h"

#include "engine/debug_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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
    bool whole = false;        // the chunks from the data chunk on end where the file does
};

// A chunk's name is four printable ASCII characters; samples that a header does not count seldom are.
bool chunkName(const unsigned char* p)
{
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

// Whether the data chunk (ending at `end`, its size `size`) and the chunks after it end exactly
// where the file does, the last one's pad byte allowed to be missing. A recording a crash cut off
// ends in samples its header does not count; a file with tags after its samples is whole.
bool endsWithFile(int fd, qint64 end, std::uint32_t size, qint64 fileSize)
{
    constexpr int chunksAfterData = 1024; // more is no WAV file anyone made, so it is not whole
    for (int i = 0;; ++i) {
        const qint64 padded = end + (size & 1);
        if (end == fileSize || padded == fileSize)
            return true;
        if (padded + 8 > fileSize || i == chunksAfterData)
            return false;
        unsigned char chunk[8];
        if (::pread(fd, chunk, 8, padded) != 8 || !chunkName(chunk))
            return false;
        size = le32(chunk + 4);
        end = padded + 8 + qint64(size);
    }
}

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
            const qint64 offset = qint64(at + 8);
            return Layout{offset, size, qint64(st.st_size), endsWithFile(fd, offset + qint64(size), size, st.st_size)};
        }
        at += 8 + std::size_t(size) + (size & 1);
    }
    return std::nullopt;
}

qint64 heldBytes(const Layout& l) { return std::max<qint64>(l.fileSize - l.dataOffset, 0) & ~qint64(1); }

// A file of the folder opened as itself: never through a link, and only when it is a regular file
// with no other name, since writing to a file that has one elsewhere changes that one too.
struct OwnFile {
    int fd = -1;
    QString refusal; // why the file was not opened, when it is not the folder's own
    qint64 size = 0;
    qint64 modified = 0; // seconds since the epoch
};

OwnFile openOwn(const QString& path, int flags)
{
    OwnFile own;
    const QByteArray name = QFile::encodeName(path);
    own.fd = ::open(name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (own.fd < 0) {
        struct stat st{};
        if (errno == ELOOP || (::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode)))
            own.refusal = QStringLiteral("it is a link to another file, which recovery leaves alone");
        return own;
    }
    struct stat st{};
    if (::fstat(own.fd, &st) != 0 || !S_ISREG(st.st_mode))
        own.refusal = QStringLiteral("it is no plain file");
    else if (st.st_nlink != 1)
        own.refusal = QStringLiteral("the file has another name too (a hard link), which recovery leaves alone");
    if (!own.refusal.isEmpty()) {
        ::close(own.fd);
        own.fd = -1;
    }
    own.size = qint64(st.st_size);
    own.modified = qint64(st.st_mtime);
    return own;
}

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
    const OwnFile file = openOwn(path, O_RDONLY);
    if (file.fd < 0)
        return std::nullopt;
    const std::optional<Layout> l = layout(file.fd);
    ::close(file.fd);
    if (!l)
        return std::nullopt;
    return l->whole;
}

std::optional<std::int64_t> RecordingRecovery::repairHeader(const QString& path)
{
    const OwnFile file = openOwn(path, O_RDWR);
    if (file.fd < 0)
        return std::nullopt;
    const int fd = file.fd;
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

std::optional<QDateTime> RecordingRecovery::startOf(const QString& name)
{
    // The recorder's names: the start time with "-" for ":", a counter for a second's later ones.
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2})-(\\d{2})-(\\d{2})Z(_\\d{3})?\\.wav$"));
    const QRegularExpressionMatch match = form.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    const auto part = [&](int i) { return match.captured(i).toInt(); };
    const QDate day(part(1), part(2), part(3));
    const QTime time(part(4), part(5), part(6));
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(day, time, Qt::UTC);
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
        const OwnFile file = openOwn(path, O_RDONLY);
        if (!file.refusal.isEmpty()) {
            QFile::remove(marker); // the recording it marked is not here as a file of its own
            DebugLog::write("Couldn't recover recording " + name + ": " + file.refusal);
            continue;
        }
        if (file.fd < 0)
            continue;
        const std::optional<Layout> shape = layout(file.fd);
        ::close(file.fd);
        if (!marked && (!shape || shape->whole))
            continue; // closed properly, or no recording of ours
        if (!shape && file.size > 44) {
            DebugLog::write("Couldn't recover recording " + name + ": it is no 16 kHz mono WAV file");
            continue;
        }
        // A whole file needs no repair: the recorder's last header update counted every sample.
        std::optional<std::int64_t> samples = 0;
        if (shape)
            samples = shape->whole ? std::optional<std::int64_t>(shape->claimed / 2) : repairHeader(path);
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
        const QDateTime written = QDateTime::fromSecsSinceEpoch(file.modified, Qt::UTC);
        found.push_back({name, *samples, written, startOf(name)});
        DebugLog::write(QString::asprintf("Recovered recording %s (%.1f s), left unclosed by a crash",
                                          qPrintable(name), double(*samples) / 16000.0));
    }
    return found;
}

} // namespace korvel
