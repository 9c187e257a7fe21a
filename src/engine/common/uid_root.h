// The organisational UID root, a build setting (NUVIQ_UID_ROOT).
#pragma once

#ifndef NUVIQ_UID_ROOT
#error "NUVIQ_UID_ROOT must be defined by the build"
#endif

// Written as Implementation Class UID and used as the prefix of every UID
// the system makes. At most 27 characters (checked by the build).
inline constexpr char kImplementationUidRoot[] = NUVIQ_UID_ROOT;
