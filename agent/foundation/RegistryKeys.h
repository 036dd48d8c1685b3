// Where the agent keeps its state in the registry store.
#pragma once

inline constexpr const char* kAgentRootPath = "Software\\Coravel";
inline constexpr const char* kAgentSubkey = "Quorlane";
inline constexpr const char* kAgentKey = "Software\\Coravel\\Quorlane";
