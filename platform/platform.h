// The desktop services of the platform (Linux): settings, the data directory, paths of the
// executable and its resources, opening and revealing, one HTTPS look-up, the login item and
// the secret store. Small synchronous calls with plain arguments; results 1/0 or counts.
#pragma once
#include <cstddef>
#include <cstdint>

// Settings: `key=value` lines in $XDG_CONFIG_HOME/vexonet/settings.conf (XDG_CONFIG_HOME
// defaults to $HOME/.config). Keys are [A-Za-z0-9_.-]; values hold no line breaks.
// 1 and the value (cut to size) when the key holds a non-empty value; 0 otherwise, buf emptied.
int platform_config_get(const char *key, char *buf, size_t size);
// Stores the value, or removes the key when value is null or empty; the file is replaced
// through a rename. 1, or 0 when the key is null or not storable.
int platform_config_set(const char *key, const char *value);

// The data directory: the setting `data_dir` when it is an absolute path, else $HOME/.vexonet
// ("." for a missing or empty HOME). A missing directory is created with mode 0700; only the
// default one has its mode forced to 0700. Returns buf (emptied when the path does not fit).
char *platform_data_dir(char *buf, size_t size);
// "<data dir>/<name>"; returns buf (emptied when it does not fit).
char *platform_data_path(const char *name, char *buf, size_t size);
// The same path without making the data directory (for a look that must leave no trace).
char *platform_data_path_peek(const char *name, char *buf, size_t size);

// Modal folder chooser (GTK's, or the desktop portal's where GTK uses it): 1 and the chosen
// absolute path, 0 on cancel, a path that does not fit, or no display (buf emptied). Blocks
// the calling thread while it is open.
int platform_choose_directory(char *buf, size_t size);
// Runs fn(arg) on the process's one GTK thread (started, with GTK, on the first call) and
// waits for it; fn's result, or -1 when GTK cannot start (no display). Every GTK call of the
// process goes through here.
int platform_gtk_call(int (*fn)(void *), void *arg);
// 1 and the running executable's path; 0 when it does not fit or buf is null.
int platform_executable_path(char *buf, size_t size);
// 1 when the session bus has an owner for the well-known name (never starts a bus).
int platform_bus_name_has_owner(const char *name);
// 1 and the absolute path of a resource file beside the executable; 0 otherwise (buf emptied).
// Names hold no '/' and do not start with '.'.
int platform_resource_path(const char *name, char *buf, size_t size);

// The cache: files the program can always make again (the baked font atlas) in
// $XDG_CACHE_HOME/vexonet ($HOME/.cache when XDG_CACHE_HOME is unset or not absolute). Names
// as for resources. Read: 1 and the whole file (malloc'd, the caller frees) when it is a
// regular file of this user of at most max bytes (no link followed); else 0.
int platform_cache_read(const char *name, uint8_t **data, size_t *len, size_t max);
// Write: the file replaced through a rename, mode 0600 (the folder made 0700 when missing).
int platform_cache_write(const char *name, const uint8_t *data, size_t len);

// Starts xdg-open on the URL or path without waiting; nothing for an empty text.
void platform_open_url(const char *url);
// Shows the file in the file manager (FileManager1 over D-Bus, else its parent folder);
// does not wait.
void platform_reveal_file(const char *path);

// One HTTPS GET (redirects followed, HTTPS only, at most 10, verified against the system's
// CAs or SSL_CERT_FILE); 1 and the final URL when it answered 2xx and the URL fits; else 0.
int platform_http_final_url(const char *url, char *out, size_t size);

// Linux has no login-item service: both answer -1 so that the caller writes its own
// autostart entry.
int platform_loginitem_state();
int platform_loginitem_set(int on);

// Secret store (item = service from VEXONET_SECRET_SERVICE_NAME, else the older
// VEXONET_KEYCHAIN_SERVICE, else "vexonet"; account = name).
// get: byte count when the item holds 1..len bytes; 0 when no such item; -1 on any other
// outcome (locked, refused, empty, larger than len); 0 for a missing argument.
int platform_secret_get(const char *name, uint8_t *buf, int len);
// 1 when stored (an existing item keeps its identity, only the data changes); 0 otherwise.
int platform_secret_set(const char *name, const uint8_t *data, int len);
// 1 when deleted or absent; 0 otherwise.
int platform_secret_del(const char *name);

// Which backend the secret store uses.
enum { PLATFORM_SECRET_SERVICE = 1, PLATFORM_SECRET_FILE = 2 };
int platform_secret_backend();
// 1 when the backend was chosen explicitly (VEXONET_SECRET_BACKEND or the data directory's
// "secret-backend" file); 0 when it was picked from what the session offers.
int platform_secret_backend_explicit();
// Human description of where secrets are kept (says so when they are unencrypted).
const char *platform_secret_backend_desc();
// Records the backend in use in "<data dir>/secret-backend" unless the choice is explicit
// already (called when a wallet is first stored). 1 on success or nothing to do.
int platform_secret_backend_remember();
// Asks the backend that was not picked (when it can answer): same results as get. Lets the
// wallet refuse to create a key while another store still holds or refuses the item.
int platform_secret_get_other(const char *name, uint8_t *buf, int len);
// Switches this process to the other backend (after the item was found there).
void platform_secret_use_other();

// The XDG autostart entry that starts exe with one argument (e.g. "--background"), with the
// Exec line quoted and escaped as desktop entries require, and TryExec naming exe so that the
// session ignores the entry once the program is gone; 1 when it fits, 0 otherwise (also for a
// relative path or a line break in an argument).
int platform_autostart_entry(const char *exe, const char *arg, char *out, size_t size);
// $XDG_CONFIG_HOME/autostart/vexonet.desktop ($HOME/.config when XDG_CONFIG_HOME is unset);
// returns buf (emptied when it does not fit).
char *platform_autostart_path(char *buf, size_t size);
