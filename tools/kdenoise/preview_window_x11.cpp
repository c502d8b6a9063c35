#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tools/kdenoise/preview_window.h"

namespace {

// Errors of requests arrive asynchronously: the handler records them. Xlib's own handler
// ends the process, and a window that another client destroyed (a task manager's close,
// `xdotool windowclose`) makes every later drawing request fail; such a window counts as
// closed by the user instead. A creation is checked with XSync.
std::atomic<int> g_lastError{0};

int recordError(Display *, XErrorEvent *event) {
  g_lastError.store(event->error_code);
  return 0;
}

// Room left around the preview for a window manager's frame (title bar and borders), which
// the window cannot know before it is mapped.
constexpr int kFrameWidth = 16, kFrameHeight = 48;

// The part of the screen that windows may cover: the desktop's work area (_NET_WORKAREA, without
// its panels) when a window manager states one, else the whole screen.
void workArea(Display *display, int screen, int &width, int &height) {
  width = DisplayWidth(display, screen);
  height = DisplayHeight(display, screen);
  const Atom atom = XInternAtom(display, "_NET_WORKAREA", True);
  if (atom == None) return;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  if (XGetWindowProperty(display, RootWindow(display, screen), atom, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count >= 4) {
    const long *area = reinterpret_cast<const long *>(data);
    if (area[2] > 0 && area[3] > 0) {
      width = static_cast<int>(std::min<long>(area[2], width));
      height = static_cast<int>(std::min<long>(area[3], height));
    }
  }
  if (data) XFree(data);
}

// The client size that shows a width x height image whole inside the work area: the image's
// own size when it fits, else the image scaled down, its proportions kept.
void fitToArea(int width, int height, int areaWidth, int areaHeight, int &shownWidth, int &shownHeight) {
  const double room = std::min(static_cast<double>(std::max(areaWidth - kFrameWidth, 1)) / std::max(width, 1),
                               static_cast<double>(std::max(areaHeight - kFrameHeight, 1)) / std::max(height, 1));
  const double scale = std::min(room, 1.0);
  shownWidth = std::max(1, static_cast<int>(width * scale));
  shownHeight = std::max(1, static_cast<int>(height * scale));
}

// Xlib's own handler of a broken connection ends the process; this one leaves that to the
// display's exit handler (the window's connectionLost), which returns.
int connectionBroken(Display *) { return 0; }

class X11PreviewWindow : public PreviewWindow {
public:
  explicit X11PreviewWindow(Display *display) : display_(display) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // Xlib's answer to a broken connection is exit(), from this thread, while the worker
    // goes on using what exit() frees and leaves its temporary file behind. The call that
    // met the break returns instead, the loop ends, and the run goes on without the window.
    XSetIOErrorHandler(connectionBroken);
    XSetIOErrorExitHandler(display_, &X11PreviewWindow::connectionLost, this);
  }

  ~X11PreviewWindow() override {
    destroy();
    if (image_) {
      image_->data = nullptr; // the pixels are ours
      XDestroyImage(image_);
    }
    XCloseDisplay(display_);
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  bool create(const char *title, int width, int height) override {
    if (wake_[0] < 0) return false;
    const int screen = DefaultScreen(display_);
    Visual *visual = DefaultVisual(display_, screen);
    // The pixels are 0x00RRGGBB words, the layout of a 24-bit true-colour visual.
    if (DefaultDepth(display_, screen) < 24 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
        visual->blue_mask != 0xff)
      return false;
    workArea(display_, screen, areaWidth_, areaHeight_);
    fitToArea(width, height, areaWidth_, areaHeight_, width, height);
    // Installed for the window's whole life: see recordError.
    XSetErrorHandler(recordError);
    g_lastError.store(0);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, BlackPixel(display_, screen),
                                  BlackPixel(display_, screen));
    XStoreName(display_, window_, title);
    XSizeHints hints{};
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    XSetWMNormalHints(display_, window_, &hints);
    deleteAtom_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display_, window_, &deleteAtom_, 1);
    XSelectInput(display_, window_, ExposureMask | StructureNotifyMask);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XSync(display_, False);
    if (g_lastError.load() != 0 || lost_) {
      window_ = 0;
      return false;
    }
    return true;
  }

  void showImage(const uint32_t *pixels, int width, int height) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pixels_ = pixels;
      width_ = width;
      height_ = height;
      resized_ = true;
    }
    wake();
  }

  void requestRepaint() override {
    if (!repaint_.exchange(true)) wake();
  }

  void requestClose() override {
    closeRequested_.store(true);
    wake();
  }

  End run(const std::function<void()> &afterEvent) override {
    bool userClosed = false;
    while (window_ && !closeRequested_.load() && !lost_) {
      XFlush(display_);
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (!lost_ && !XPending(display_)) poll(fds, 2, 200);
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      while (!lost_ && XPending(display_)) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (lost_) break; // no event was read
        if (event.type == Expose && event.xexpose.count == 0) paint();
        if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteAtom_) {
          userClosed = true;
          closeRequested_.store(true);
        }
        if (event.type == DestroyNotify && event.xdestroywindow.window == window_) {
          // Destroyed by another client: gone as if the user had closed it.
          destroyedElsewhere_ = true;
          userClosed = true;
          closeRequested_.store(true);
        }
      }
      if (lost_) break;
      applyResize();
      if (repaint_.exchange(false)) paint();
      afterEvent();
    }
    if (lost_) return End::DisplayLost;
    return userClosed ? End::ClosedByUser : End::Requested;
  }

  void destroy() override {
    if (!window_) return;
    // The graphics context is also memory of this process, freed here; on a lost display
    // the request that goes with it is dropped (every call on it returns), as in the
    // XCloseDisplay at the end. The window went with the display.
    XFreeGC(display_, gc_);
    if (!lost_ && !destroyedElsewhere_) {
      XDestroyWindow(display_, window_);
      XFlush(display_);
    }
    window_ = 0;
  }

private:
  void wake() {
    const char byte = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
  }

  void applyResize() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!resized_) return;
    resized_ = false;
    // An image larger than the screen is shown scaled down, whole, rather than cut off.
    fitToArea(width_, height_, areaWidth_, areaHeight_, shownWidth_, shownHeight_);
    XSizeHints hints{};
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = hints.max_width = shownWidth_;
    hints.min_height = hints.max_height = shownHeight_;
    XSetWMNormalHints(display_, window_, &hints);
    XResizeWindow(display_, window_, static_cast<unsigned>(shownWidth_), static_cast<unsigned>(shownHeight_));
    XMapWindow(display_, window_);
    copy_.assign(static_cast<size_t>(shownWidth_) * shownHeight_, 0);
    columns_.resize(static_cast<size_t>(shownWidth_));
    for (int x = 0; x < shownWidth_; ++x)
      columns_[x] = static_cast<int>(static_cast<int64_t>(x) * width_ / shownWidth_);
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    const int screen = DefaultScreen(display_);
    image_ =
        XCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                     ZPixmap, 0, reinterpret_cast<char *>(copy_.data()), static_cast<unsigned>(shownWidth_),
                     static_cast<unsigned>(shownHeight_), 32, 0);
    repaint_.store(true);
  }

  // Called by Xlib, on the window's thread, when the connection breaks: the call that met
  // the break returns, and so does every later call on this display.
  static void connectionLost(Display *, void *self) { static_cast<X11PreviewWindow *>(self)->lost_ = true; }

  // Copies the preview (the worker's rows write it meanwhile) and puts it on
  // the window; black until an image is shown.
  void paint() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!window_ || lost_ || destroyedElsewhere_) return;
    if (!image_ || !pixels_) {
      XClearWindow(display_, window_);
      return;
    }
    // Each shown pixel is the image's pixel it falls on (the same one when not scaled).
    uint32_t *out = copy_.data();
    for (int y = 0; y < shownHeight_; ++y) {
      const uint32_t *row = pixels_ + static_cast<int64_t>(y) * height_ / shownHeight_ * width_;
      for (int x = 0; x < shownWidth_; ++x) *out++ = previewLoad(row + columns_[x]);
    }
    XPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(shownWidth_),
              static_cast<unsigned>(shownHeight_));
  }

  Display *display_;
  Window window_ = 0;
  GC gc_ = nullptr;
  Atom deleteAtom_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  const uint32_t *pixels_ = nullptr;
  int width_ = 0, height_ = 0;
  int areaWidth_ = 0, areaHeight_ = 0;   // the work area, learned when the window is made
  int shownWidth_ = 0, shownHeight_ = 0; // the client size: the image fitted to the area
  std::vector<int> columns_;             // the image column of each shown column
  bool resized_ = false;
  std::vector<uint32_t> copy_;
  XImage *image_ = nullptr;
  std::atomic<bool> repaint_{false};
  std::atomic<bool> closeRequested_{false};
  bool lost_ = false;               // the window's thread only
  bool destroyedElsewhere_ = false; // the window's thread only
};

} // namespace

std::unique_ptr<PreviewWindow> PreviewWindow::connect() {
  const char *name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  Display *display = XOpenDisplay(name);
  if (!display) return nullptr;
  return std::make_unique<X11PreviewWindow>(display);
}
