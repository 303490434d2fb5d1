// Release check: a detached thread asks the release page for the latest release (only the
// final URL after redirects is read; its last path segment names the release) and keeps the
// version when it is newer than this build. The page is a build setting
// (-DVEXONET_RELEASE_URL=https://host/.../releases/latest); empty, the default, turns the
// check off so that nothing reaches outside the machine.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>

// Fetches url and gives 1 and the final URL after redirects in out, else 0.
typedef int (*update_fetch_fn)(const char *url, char *out, size_t size);

// One release-check record: what the checker thread writes and the UI reads.
struct UpdateCheck {
    std::mutex mu;
    int started = 0;
    char latest[32] = {};  // newer version without a leading 'v'; empty while none is known
    const char *url = "";
    update_fetch_fn fetch = nullptr;
    std::atomic<bool> stop{false};   // only tests stop a checker; the app's ends with it
    std::atomic<int> fetches{0};     // fetches done so far (failed ones too)
    std::atomic<bool> ended{false};  // the loop returned
};

// Starts the detached checker once (later calls, and an empty release URL, do nothing).
void update_start();
// 1 and the version text when a newer release is known, else 0.
int update_available(char *out, size_t size);
const char *update_build_version();  // VEXONET_VERSION, from project() in CMakeLists.txt
// The release page that the status bar's release notice opens (empty when the check is off).
const char *update_release_url();

// 1 and the three numbers when segment reads "N.N.N" or "vN.N.N": decimal digits only,
// each number fits an int, nothing after the third.
int update_parse_version(const char *segment, int ver[3]);
// 1 when the final URL's last segment is a version newer than this build; copies it.
int update_newer_in_url(const char *final_url, char *out, size_t size);
// The checker loop over one record; returns once a newer release is stored (or on stop).
// Sleeps read the test clock (net_now): a day after a fetch, two hours after a failed one.
void update_worker(UpdateCheck *uc);
// The record behind update_start / update_available.
UpdateCheck &update_record();
