// Helpers shared by the platform files (not for other subsystems).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Writes data as dir/name through an O_EXCL temporary, fsync, rename and a directory fsync.
int plat_write_file_atomic(const std::string &dir, const std::string &name, const uint8_t *data,
                           size_t len, mode_t mode);
int plat_write_at_atomic(int dfd, const char *name, const uint8_t *data, size_t len, mode_t mode);

// Starts argv (looked up on PATH, no shell) without waiting; the child is reaped in the
// background. 1 when it started.
int plat_spawn_detached(const char *const argv[]);

// 1 when a session bus can be reached without autolaunching one.
int plat_session_bus_present();
// 1 when a process owns the name on the session bus.
// 1 when the file manager took the ShowItems call.
int plat_reveal_dbus(const char *path);

// The two secret-store backends; results as platform_secret_get/set/del.
int secret_file_get(const char *service, const char *account, uint8_t *buf, int len);
int secret_file_set(const char *service, const char *account, const uint8_t *data, int len);
int secret_file_del(const char *service, const char *account);
int secret_ss_get(const char *service, const char *account, uint8_t *buf, int len);
int secret_ss_set(const char *service, const char *account, const uint8_t *data, int len);
int secret_ss_del(const char *service, const char *account);
// 1 when an item name or service name is [A-Za-z0-9._-]{1,64} and not "." or "..".
int secret_name_ok(const char *s);
// Forgets a platform_secret_use_other of this process.
void platform_secret_reset_for_tests();
