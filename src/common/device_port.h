#pragma once

namespace vk {

// The devices' UDP discovery port: every find request goes to it, and IPv6 devices serve their
// web page on it.
inline constexpr int kVkidPort = 22091;

}  // namespace vk
