// Helpers shared by the platform layer's own files; not part of its public interface.
#pragma once

#include <cstddef>
#include <cstdio>

// Where the processor's facts are read from.
inline constexpr const char *k_pchCpuInfoPath = "/proc/cpuinfo";
inline constexpr const char *k_pchMaxFreqPath = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";

// Reads the next line of at most cchBuf - 1 bytes (line end kept) and skips the rest of an over-long
// line, so its tail is never mistaken for a line of its own. False at end of file.
bool PlatReadLine( FILE *pFile, char *pchBuf, size_t cchBuf );
