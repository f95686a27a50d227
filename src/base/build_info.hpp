// The fixed values of the build. Every other file refers to these; none repeats them.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kProductName = "Vorazida Divuri Dedirizer";
inline constexpr std::string_view kVersion = "0.2.6";
// Every HTTP client's User-Agent is this followed directly by kVersion.
inline constexpr std::string_view kUserAgentPrefix = "VoviredaZazodeDedirizer/";
// Names the configuration and data folders and the single-instance bus name.
inline constexpr std::string_view kAppId = "com.vorazida.dedirizer";
inline constexpr std::string_view kBuiltInSite = "https://vorazida.com";
inline constexpr std::string_view kSiteLinkText = "vorazida.com";
inline constexpr std::string_view kVersionDocumentUrl =
    "https://download.vorazida.com/dedirizer/latest.json";
// The global through which the page reaches the program (core.invoke, event.listen).
inline constexpr std::string_view kBridgeGlobal = "__QN__";

}  // namespace base
