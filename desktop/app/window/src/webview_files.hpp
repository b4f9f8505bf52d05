#pragma once
// The web view's processes make its files with the umask they inherit. WebKit starts its network
// process as the first view is made, and a page process as a view loads a page, both from the main
// thread; under a usual umask (022) the website data (the page's local storage among it) would be 0644
// in folders of 0755. While a PrivateUmask lives, the calling thread's umask is 077, so that the
// processes started meanwhile make their files 0600 and their folders 0700.
#include <sys/types.h>

namespace tavrin_app_lib::window {

// Gives the calling thread a umask of its own (unshare(CLONE_FS)), shared only with the threads it
// starts from then on, so that a PrivateUmask on it leaves every other thread's alone: a file written
// meanwhile to the user's folders follows the user's umask. Where the system refuses, false, with the
// reason in the log; a PrivateUmask then changes nothing (changing the process's umask for a moment
// could cross another thread's change and leave the process at either), and the files are kept
// private by their folders, closed again at the next start.
bool own_umask();

class PrivateUmask {
 public:
  PrivateUmask();
  ~PrivateUmask();
  PrivateUmask(const PrivateUmask&) = delete;
  PrivateUmask& operator=(const PrivateUmask&) = delete;

 private:
  bool active_ = false;
  mode_t saved_ = 0;
};

}  // namespace tavrin_app_lib::window
