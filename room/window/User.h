// One room member as the room client keeps it, and the 128-byte user block
// each member sends at login.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace parla::room {

inline constexpr std::size_t kUserBlockSize = 128;
inline constexpr std::size_t kUserBlockNickOffset = 32;
inline constexpr std::size_t kUserBlockNickMax = 95;  // bytes before the NUL
using UserBlock = std::array<std::uint8_t, kUserBlockSize>;

// The member's composed 183 x 34 picture; made by a PictureFactory.
class MemberPicture {
  public:
    static constexpr int kWidth = 183;
    static constexpr int kHeight = 34;
    virtual ~MemberPicture() = default;
    // Draws the camera mark onto the picture.
    virtual void markVideo() = 0;
};

struct User {
    std::int32_t gid = 0;
    std::int32_t nickGid = 0;
    std::int32_t level = 0;
    std::int32_t sessionId = 0;
    std::int32_t vip = 0;
    std::int32_t role = 0;
    std::string nickName;  // UTF-8
    std::int32_t icon = 0;
    std::int32_t badge = 0;
    std::int32_t title = 0;
    std::shared_ptr<MemberPicture> picture;  // shared by the copies handed out
};

// Ranking of the all-members page: higher keys first.
std::int32_t rankKey(std::int32_t vip, std::int32_t role, std::int32_t title);
inline std::int32_t rankKey(const User& u) {
    return rankKey(u.vip, u.role, u.title);
}
// Whether a member with this key and display id goes before `other`.
bool ranksBefore(std::int32_t key, std::int32_t nickGid, const User& other);

// Fills the fields taken from a user block (bytes beyond `length` count as 0;
// the nickname, in the service code page, ends at the first NUL or after 95 bytes).
void readUserBlock(const std::uint8_t* block, std::size_t length, User& user);

// The own user block: icon, VIP, badge, title (low bytes), display id, role
// (low byte) and the nickname in the service code page, cut to whole
// characters of at most 95 bytes.
UserBlock buildUserBlock(std::int32_t icon, std::int32_t vip, std::int32_t badge,
                         std::int32_t title, std::int32_t nickGid, std::int32_t role,
                         const std::string& nickNameUtf8);

}  // namespace parla::room
