#pragma once
// The names of the feature flags, one constant per flag. Keys compare byte for byte; each reader
// passes its own default to features::is_enabled.

namespace vexo::util::feature_flags {

// Ends with a full stop, so no feature file can set it.
inline constexpr const char device_enabled[] = "device_enabled.";
inline constexpr const char logging_enabled[] = "logging_enabled";
inline constexpr const char logging_to_file_enabled[] = "logging_to_file_enabled";
inline constexpr const char dravo_logging_enabled[] = "dravo_logging_enabled";
inline constexpr const char remember_account_enabled[] = "remember_account_enabled";
inline constexpr const char show_all_applications[] = "show_all_applications";
inline constexpr const char dfu_enabled[] = "dfu_enabled";
inline constexpr const char bootloader_dfu_enabled[] = "bootloader_dfu_enabled";
inline constexpr const char websocket_debug_enabled[] = "websocket_debug_enabled";
inline constexpr const char xdelta_enabled[] = "xdelta_enabled";
inline constexpr const char one_hour_cache_enabled[] = "one_hour_cache_enabled";
inline constexpr const char pellis_encryption_disabled[] = "pellis_encryption_disabled";
inline constexpr const char sentry_disabled[] = "sentry_disabled";
inline constexpr const char dravo_debug_enabled[] = "dravo_debug_enabled";
inline constexpr const char dx9_enforced[] = "dx9_enforced";
inline constexpr const char drop_unsupported_os[] = "drop_unsupported_os";
inline constexpr const char dext_installation_enabled[] = "dext_installation_enabled";
inline constexpr const char debug_routes[] = "debug_routes";
inline constexpr const char deadlock_tracking_enabled[] = "deadlock_tracking_enabled";
inline constexpr const char crash_route_enabled[] = "crash_route_enabled";
inline constexpr const char new_user_prompt_short_delay[] = "new_user_prompt_short_delay";

}  // namespace vexo::util::feature_flags
