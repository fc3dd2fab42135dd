// The client update: the installer download on its own thread, the progress
// messages it posts, the signature check and the start of the installer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Log.h"
#include "platform/MessageTarget.h"
#include "platform/Worker.h"

namespace parla::hall {

// Posted to the update dialog: wParam bytes downloaded, lParam total bytes;
// both kDownloadFailed when the download failed.
inline constexpr std::uint32_t kMsgDownloadProgress = 1025;  // WM_USER + 1
inline constexpr std::uint32_t kDownloadFailed = 0xFFFFFFFFu;
inline constexpr std::size_t kMaxStatusText = 128;
// A detached signature is small; anything bigger is not one.
inline constexpr long kMaxSignatureBytes = 64 * 1024;

// "%s \t %dKB / %dKB" of address, progress / 1024 and maximum / 1024, cut to
// kMaxStatusText bytes (never inside a UTF-8 character).
std::string updateStatusText(std::string_view url, std::uint32_t progress, std::uint32_t maximum);

// What the dialog does with one progress message.
struct ProgressStep {
    enum class Kind { kIgnore, kEnd, kShow };
    Kind kind = Kind::kIgnore;
    std::string status;
    unsigned percent = 0;
    bool complete = false;  // percent is exactly 100 for the first time
};

// Verifies `signature` as a detached OpenPGP signature of `file` with gpgv
// against `keyring` alone. Only a good signature over exactly that file
// passes (exit status 0, a VALIDSIG status line, no embedded data).
bool verifyDetachedSignature(const std::string& gpgv, const std::string& keyring,
                             const std::string& file, const std::string& signature);

struct UpdateRequest {
    std::string url;        // the installer address
    std::string directory;  // the lobby's directory
    std::string fileName;   // checked name from the address
    std::string keyring;
    std::string gpgv = "gpgv";
};

// One update. The download runs on its own thread and talks to the dialog
// only through posted kMsgDownloadProgress messages and the finished flag;
// everything else runs on the dialog's thread.
class UpdateSession {
  public:
    enum class InstallResult { kStarted, kNotVerified, kStartFailed };

    UpdateSession(UpdateRequest request, platform::MessageTarget& dialog, platform::Log& log);
    // Stops a download still running and waits for its thread.
    ~UpdateSession();
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

    // The local path: directory + "/" + file name.
    const std::string& localPath() const { return localPath_; }
    const std::string& url() const { return request_.url; }

    void start();
    // Set once the download thread has ended (with or without the file).
    bool finished() const { return finished_.load() != 0; }

    // One progress message. A failed download shows its box here, on the
    // dialog's thread, before the dialog ends.
    ProgressStep onProgress(std::uint32_t progress, std::uint32_t maximum);

    // Once finished: checks the downloaded file's signature, moves it to the
    // local path and starts it. Logs the failures as ERROR lines.
    InstallResult install();

  private:
    void run();
    bool download(const std::string& url, const std::string& path, bool reportProgress,
                  long maxBytes);
    void removeDownloads();

    const UpdateRequest request_;
    platform::MessageTarget& dialog_;
    platform::Log& log_;
    const std::string localPath_;
    std::string partPath_;  // where the download lands until it is verified
    std::string sigPath_;
    std::atomic<std::uint32_t> finished_{0};
    bool completed_ = false;  // dialog thread only
    bool started_ = false;    // dialog thread only
    platform::Worker thread_;
};

}  // namespace parla::hall
