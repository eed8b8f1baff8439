#pragma once

// The one symbol orvane_vpn looks up in libapp.so. `instance_fd` is a listening
// Unix socket of the single-instance guard (or -1): a client that writes
// "raise\n" brings the window to the front. Returns the process's exit code.
// NOLINTNEXTLINE(readability-identifier-naming): a C symbol, looked up by this name
extern "C" int orvane_app_run(int argc, char** argv, int instance_fd);
