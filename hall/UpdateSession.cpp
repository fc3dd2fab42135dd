/*
 * Fetches an installer and its signature into temporary files, checks one against the other, and
 * only then moves the installer to its final name and starts it. start() creates both files on the
 * dialog's thread and launches run(), which downloads into them and posts progress; onProgress
 * turns those messages into display steps. finished_ is the hand-over point: the worker sets it as
 * its last act, and install() does not touch the contents before that. Whatever is left under the
 * temporary names is removed by install() or the destructor.
 */
#include "hall/UpdateSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <vector>

#include "hall/HallCore.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"

namespace parla::hall {

namespace {

// Sizes travel as 32-bit message words; kDownloadFailed is reserved.
constexpr curl_off_t kMaxInstallerBytes = 0xFFFFFFFEu;

// Each session has its own download thread, so call_once keeps the global libcurl setup from
// running twice or at the same time.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by the two libcurl callbacks during one transfer. lastNow and lastTotal start at -1
// so that even a first report of 0 of 0 counts as a change.
struct Transfer {
    int fd = -1;
    bool writeFailed = false;
    curl_off_t written = 0;
    curl_off_t limit = 0;
    bool reportProgress = false;
    platform::MessageTarget* dialog = nullptr;
    std::stop_token stop;
    curl_off_t lastNow = -1;
    curl_off_t lastTotal = -1;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Checked before writing, so the file never grows past the limit even if the server announced
    // no length. With a limit of 65536 and 65000 bytes written, a chunk of 1000 is refused whole.
    if (t->written + static_cast<curl_off_t>(n) > t->limit) {
        t->writeFailed = true;
        // Returning a count other than the one libcurl passed in makes it abort the transfer.
        return 0;
    }
    size_t done = 0;
    while (done < n) {
        // write() may accept only part of the data, so the loop goes on from the first unwritten
        // byte.
        const ssize_t w = ::write(t->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            t->writeFailed = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    t->written += static_cast<curl_off_t>(n);
    return n;
}

int onTransferInfo(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero return makes libcurl abort, which is how a stop request ends a running transfer.
    if (t->stop.stop_requested()) {
        return 1;
    }
    // libcurl calls this often with unchanged numbers; posting only changes keeps the dialog's
    // queue short. The size bounds keep a real count from being taken for kDownloadFailed.
    if (t->reportProgress && (dlnow != t->lastNow || dltotal != t->lastTotal) &&
        dltotal <= kMaxInstallerBytes && dlnow <= kMaxInstallerBytes) {
        t->lastNow = dlnow;
        t->lastTotal = dltotal;
        t->dialog->post(kMsgDownloadProgress, static_cast<std::uintptr_t>(dlnow),
                        static_cast<std::intptr_t>(dltotal));
    }
    return 0;
}

// A private temporary file beside the final one (same file system, so the
// verified file can be renamed into place).
std::string makeTempFile(const std::string& directory, const std::string& name) {
    std::string pattern = directory + "/." + name + ".XXXXXX";
    // mkostemp replaces the X's in place, so it needs a writable, zero-terminated buffer, from
    // which the final name is then read.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    return std::string(buf.data());
}

}  // namespace

std::string updateStatusText(std::string_view url, std::uint32_t progress, std::uint32_t maximum) {
    std::string text(url);
    char counts[64];
    std::snprintf(counts, sizeof counts, " \t %uKB / %uKB", progress / 1024, maximum / 1024);
    text += counts;
    if (text.size() > kMaxStatusText) {
        std::size_t cut = kMaxStatusText;
        // text[cut] is the first byte dropped. While it is a UTF-8 continuation byte, the cut
        // would split a character, so it moves back: a three-byte character starting at byte 127
        // gives a cut of 127, not 128.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text.resize(cut);
    }
    return text;
}

bool verifyDetachedSignature(const std::string& gpgv, const std::string& keyring,
                             const std::string& file, const std::string& signature) {
    const std::string program = platform::findProgram(gpgv, {});
    struct stat st {};
    // The size test also covers a signature that was never fetched: its temporary file was created
    // empty, so it fails here before gpgv is run.
    if (program.empty() || keyring.empty() || ::stat(keyring.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || ::stat(signature.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= 0 || st.st_size > kMaxSignatureBytes) {
        return false;
    }
    // The status lines go to an unnamed file, which vanishes when closed. It has to be rewound
    // before reading, since writing moved the offset to its end.
    const int status = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (status < 0) {
        return false;
    }
    // "--" ends the options, so a path starting with a dash is not read as one. gpgv expects the
    // signature first and the signed file after it.
    const int rc = platform::runProgram(
        program, {"--status-fd", "3", "--keyring", keyring, "--", signature, file}, 3, status);
    std::string lines;
    char buf[4096];
    ::lseek(status, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::read(status, buf, sizeof buf);
        // Stops collecting once more than 1 MiB has been gathered, which bounds the memory used
        // for status output.
        if (n <= 0 || lines.size() > (1u << 20)) {
            break;
        }
        lines.append(buf, static_cast<std::size_t>(n));
    }
    ::close(status);
    // A signed message (not a detached signature) would carry its own data.
    return rc == 0 && lines.find("[GNUPG:] VALIDSIG ") != std::string::npos &&
           lines.find("[GNUPG:] PLAINTEXT") == std::string::npos;
}

// localPath_ is built from request_, not from the moved-from parameter. This relies on request_
// being declared first in the class, as members are initialised in that order.
UpdateSession::UpdateSession(UpdateRequest request, platform::MessageTarget& dialog,
                             platform::Log& log)
    : request_(std::move(request)),
      dialog_(dialog),
      log_(log),
      localPath_(request_.directory + "/" + request_.fileName) {}

// The thread has to end before the files go, because run() still uses both paths.
UpdateSession::~UpdateSession() {
    thread_.stop();  // a transfer under way ends at its next progress call
    removeDownloads();
}

void UpdateSession::removeDownloads() {
    for (std::string* p : {&partPath_, &sigPath_}) {
        if (!p->empty()) {
            ::unlink(p->c_str());
            // An emptied path marks the file as dealt with, so a second call does nothing.
            p->clear();
        }
    }
}

void UpdateSession::start() {
    if (started_) {
        return;
    }
    started_ = true;
    finished_ = 0;
    // Both paths are set before the thread exists, so run() can read them without a lock. If
    // either stays empty, run() reports a failed download.
    partPath_ = makeTempFile(request_.directory, request_.fileName);
    sigPath_ = partPath_.empty() ? std::string()
                                 : makeTempFile(request_.directory, request_.fileName + ".sig");
    thread_.start("hall-download", [this] { run(); });
}

bool UpdateSession::download(const std::string& url, const std::string& path, bool reportProgress,
                             long maxBytes) {
    initCurl();
    Transfer t;
    // There is no O_CREAT: the file must already exist from makeTempFile. O_NOFOLLOW makes the
    // open fail if the name has become a symbolic link.
    t.fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (t.fd < 0) {
        return false;
    }
    t.limit = maxBytes > 0 ? maxBytes : kMaxInstallerBytes;
    t.reportProgress = reportProgress;
    t.dialog = &dialog_;
    t.stop = thread_.stopToken();
    CURL* curl = curl_easy_init();
    bool ok = false;
    if (curl != nullptr) {
        // Never an old copy: the installer is always fetched anew.
        curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
        headers = curl_slist_append(headers, "Pragma: no-cache");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        // Without this an HTTP error page, such as a 404, would be saved as if it were the file.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        // Together with the next option this ends a stalled transfer: below 1 byte per second for
        // 60 seconds counts as a failure.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, t.limit);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        const CURLcode rc = curl_easy_perform(curl);
        ok = rc == CURLE_OK && !t.writeFailed;
        if (ok && reportProgress) {
            // The last progress report of a transfer need not show it complete.
            curl_off_t total = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            if (total > 0 && total == t.written) {
                dialog_.post(kMsgDownloadProgress, static_cast<std::uintptr_t>(t.written),
                             static_cast<std::intptr_t>(total));
            }
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    // A delayed write error may surface only at close, so a failure here spoils the download as
    // well.
    if (::close(t.fd) != 0) {
        ok = false;
    }
    return ok;
}

void UpdateSession::run() {
    finished_ = 0;
    const bool ok =
        !partPath_.empty() && !sigPath_.empty() && download(request_.url, partPath_, true, 0);
    if (!ok) {
        // The dialog shows the box: were this thread to wait for it, a dialog
        // closing at that moment would wait for this thread in turn.
        dialog_.post(kMsgDownloadProgress, kDownloadFailed,
                     static_cast<std::intptr_t>(kDownloadFailed));
    } else if (!thread_.stopRequested()) {
        // The detached signature beside it; without one the file is never started.
        download(request_.url + ".sig", sigPath_, false, kMaxSignatureBytes);
    }
    // Set on failure too, and only after the signature transfer is over, so a reader seeing 1
    // knows that neither file will change again.
    finished_ = 1;
}

ProgressStep UpdateSession::onProgress(std::uint32_t progress, std::uint32_t maximum) {
    ProgressStep step;
    if (progress == kDownloadFailed && maximum == kDownloadFailed) {
        platform::showMessageBox(request_.url, kBadUpdateUrl,
                                 platform::kMbOk | platform::kMbIconError);
        step.kind = ProgressStep::Kind::kEnd;
        return step;
    }
    if (maximum == 0) {
        return step;
    }
    step.kind = ProgressStep::Kind::kShow;
    step.status = updateStatusText(request_.url, progress, maximum);
    // The product needs 64 bits: 50000000 * 100 is 5000000000, beyond the 32-bit range. Division
    // rounds down, so 999 of 1000 gives 99 and 100 is not reached early.
    const std::uint64_t percent = static_cast<std::uint64_t>(progress) * 100u / maximum;
    step.percent = static_cast<unsigned>(percent > 100 ? 100 : percent);
    // The full count can arrive twice, from the progress callback and from the closing report in
    // download(); completed_ lets only the first one trigger the install.
    if (percent == 100 && !completed_) {
        completed_ = true;
        step.complete = true;
    }
    return step;
}

UpdateSession::InstallResult UpdateSession::install() {
    // finished() is tested first, so gpgv is not run on a file still being written.
    if (!finished() ||
        !verifyDetachedSignature(request_.gpgv, request_.keyring, partPath_, sigPath_)) {
        log_.writef(platform::Log::kError, "Launch Setup.Signature not verified.%s",
                    localPath_.c_str());
        removeDownloads();
        return InstallResult::kNotVerified;
    }
    int code = 0;
    // The temporary file is not executable. The mode is set before the rename, so the final name
    // appears ready to run.
    if (::chmod(partPath_.c_str(), 0700) != 0 ||
        ::rename(partPath_.c_str(), localPath_.c_str()) != 0) {
        code = errno;
    } else {
        // The temporary name is gone after the rename, so removeDownloads has only the signature
        // left to delete. If the start fails, the installer stays at localPath_.
        partPath_.clear();
        code = platform::startProgram(localPath_, {}, {});
    }
    removeDownloads();
    if (code != 0) {
        log_.writef(platform::Log::kError, "Launch Setup.CreateProcess.%s.ErrorCode:%d",
                    localPath_.c_str(), code);
        return InstallResult::kStartFailed;
    }
    return InstallResult::kStarted;
}

}  // namespace parla::hall
