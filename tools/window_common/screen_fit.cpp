#include "tools/window_common/screen_fit.h"

#include "tools/window_common/toolkit_function.h"

#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>

#include <algorithm>

wxRect workAreaOf(const wxWindow *window) {
  const int display = window ? wxDisplay::GetFromWindow(window) : wxNOT_FOUND;
  return wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
}

wxSize roomOnWorkArea(const wxRect &area) {
  return wxSize(std::max(200, area.width - 8), std::max(150, area.height - 32));
}

namespace {

// The size of `window` that shows its contents, `contents`, whole: what they need, with the
// window's menu bar, status bar and borders around them.
wxSize sizeShowingContents(wxTopLevelWindow *window, wxScrolledWindow *contents) {
  // (Not through Fit: the toolkit's fitting size is cut to the screen, and a window that cannot
  // be resized keeps the first size it was given.)
  const wxSize inside = contents->GetSizer() ? contents->GetSizer()->GetMinSize() : contents->GetBestSize();
  // The window's own sizer may hold more beside the contents (a row of buttons kept in view
  // below them).
  contents->SetMinSize(inside);
  const wxSize least = window->GetSizer() ? window->GetSizer()->GetMinSize() : inside;
  wxSize needed = window->ClientToWindowSize(least);
  if (auto *frame = dynamic_cast<wxFrame *>(window)) {
    // Before it is shown the frame may not count its bars yet, or count them lower than they
    // are; counted twice, they sent a window that fits into the scrolling below.
    int bars = 0;
    for (wxWindow *bar : {static_cast<wxWindow *>(frame->GetMenuBar()), static_cast<wxWindow *>(frame->GetStatusBar())})
      if (bar) bars += bar->GetBestSize().y;
    needed.y += std::max(0, bars - (needed.y - least.y));
  }
  return needed;
}

} // namespace

bool showsContentsWhole(wxTopLevelWindow *window, wxScrolledWindow *contents) {
  const wxSize needed = sizeShowingContents(window, contents);
  const wxSize room = roomOnWorkArea(workAreaOf(window));
  return needed.x <= room.x && needed.y <= room.y;
}

void fitWithinWorkArea(wxTopLevelWindow *window, wxScrolledWindow *contents) {
  const wxSize needed = sizeShowingContents(window, contents);
  const wxSize room = roomOnWorkArea(workAreaOf(window));
  if (needed.x <= room.x && needed.y <= room.y) {
    if (window->GetSizer()) window->GetSizer()->SetSizeHints(window);
    return;
  }
  // The contents scroll; the scroll bar takes room beside them.
  contents->SetScrollRate(10, 10);
  const int bar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, window);
  const wxSize size(std::min(needed.x + std::max(bar, 0), room.x), std::min(needed.y, room.y));
  contents->SetMinSize(wxSize(0, 0));
  // Called again once the contents have grown, the size may be larger than the one it kept.
  window->SetMaxSize(wxDefaultSize);
  window->SetMinSize(size);
  window->SetMaxSize(size);
  window->SetSize(size);
  // A window that cannot be resized keeps, below the size set here, the client height its
  // layout asked for before (through SetSizeHints): GTK made the window that much taller than
  // asked, past the bottom of the screen. The client size that goes with the new size replaces it.
  window->SetClientSize(window->GetClientSize());
  window->Layout();
  contents->FitInside();
}

namespace {

// GTK's geometry hints as gtk_window_set_geometry_hints takes them (GTK's headers are not among
// the toolkit's include folders; its functions are found where the toolkit has loaded them).
struct GtkGeometryHints {
  int minWidth, minHeight, maxWidth, maxHeight, baseWidth, baseHeight, widthIncrement, heightIncrement;
  double minAspect, maxAspect;
  int gravity;
};
constexpr int kGtkHintMaxSize = 1 << 2;

// The type that GTK's `getter` (gtk_..._get_type) returns; 0 where it is not loaded.
unsigned long toolkitType(const char *getter) {
  const auto get = toolkitFunction<unsigned long (*)()>(getter);
  return get ? get() : 0;
}

// GLib's list as GTK returns it.
struct GtkCellList {
  void *data;
  GtkCellList *next, *prev;
};

// GTK's bar of a chooser's path shows a button of each folder in it, as wide as the folder's
// name, and is never narrower than its widest button: a folder of a long name made the chooser
// wider than the screen (2,133 pixels at 16 pt), Open off it, whatever the window's bounds. A
// long name is shown in a few letters with an ellipsis in their midst, in the buttons there are
// now and in those the bar makes as the chooser goes to another folder. (Not every name: the bar
// gives each button the least width it asks, and names that may be cut showed as "..." alone.)
void ellipsizeFolderNames(void *widget) {
  using IsA = int (*)(void *instance, unsigned long type);
  using ForAll = void (*)(void *container, void (*callback)(void *widget, void *data), void *data);
  using Properties = void (*)(void *object, const char *first, ...);
  using Text = const char *(*)(void *label);
  using Letters = long (*)(const char *text, long bytes);
  static const auto isA = toolkitFunction<IsA>("g_type_check_instance_is_a");
  static const unsigned long container = toolkitType("gtk_container_get_type"),
                             label = toolkitType("gtk_label_get_type");
  static const auto forAll = toolkitFunction<ForAll>("gtk_container_forall");
  static const auto set = toolkitFunction<Properties>("g_object_set");
  static const auto textOf = toolkitFunction<Text>("gtk_label_get_text");
  static const auto lettersIn = toolkitFunction<Letters>("g_utf8_strlen");
  if (!widget || !isA || !container || !label || !forAll || !set || !textOf || !lettersIn) return;
  constexpr int kPangoEllipsizeMiddle = 2, kLettersShown = 20;
  if (isA(widget, label)) {
    const char *text = textOf(widget);
    if (text && lettersIn(text, -1) > kLettersShown)
      set(widget, "ellipsize", kPangoEllipsizeMiddle, "width-chars", kLettersShown, "max-width-chars", kLettersShown,
          nullptr);
  }
  if (isA(widget, container))
    forAll(
        widget, [](void *child, void *) { ellipsizeFolderNames(child); }, nullptr);
}

void ellipsizePathBar(void *pathBar) {
  using Connect = unsigned long (*)(void *instance, const char *signal, void (*handler)(), void *data,
                                    void (*destroy)(void *data, void *closure), int flags);
  using GetData = void *(*)(void *object, const char *key);
  using SetData = void (*)(void *object, const char *key, void *data);
  static const auto connect = toolkitFunction<Connect>("g_signal_connect_data");
  static const auto getData = toolkitFunction<GetData>("g_object_get_data");
  static const auto setData = toolkitFunction<SetData>("g_object_set_data");
  if (!connect || !getData || !setData) return;
  ellipsizeFolderNames(pathBar);
  static const char kWatched[] = "kelo-folder-names-ellipsized";
  if (getData(pathBar, kWatched)) return;
  setData(pathBar, kWatched, pathBar);
  using Added = void (*)(void *bar, void *button, void *data);
  const Added added = [](void *, void *button, void *) { ellipsizeFolderNames(button); };
  connect(pathBar, "add", reinterpret_cast<void (*)()>(added), nullptr, nullptr, 0);
}

// Where GTK's own controls of a chooser ask more width than the screen has. A drop-down list asks
// the width of its longest choice ("All supported images (*.png *.bmp ...)" at a large font),
// the search field that of 45 letters, and the side bar of places stays whole beside the files:
// at a 16 pt font and a screen scale of 2 the chooser was 885 units wide on a screen of 512, its
// Open button off it. With `squeeze`, the choices are cut with an ellipsis, the fields ask for a
// few letters (they still take the width there is) and the side bar may be narrowed; without
// it, only the choices are cut where they lack room (they ask no more than a few letters). GTK's
// own least sizes beyond what the controls hold (the side bar's 280 units of height) go too.
void narrowChooserControls(void *widget, bool squeeze) {
  using IsA = int (*)(void *instance, unsigned long type);
  using ForAll = void (*)(void *container, void (*callback)(void *widget, void *data), void *data);
  using GetCells = GtkCellList *(*)(void *layout);
  using FreeList = void (*)(GtkCellList * list);
  using Properties = void (*)(void *object, const char *first, ...);
  using ChildProperties = void (*)(void *container, void *child, const char *first, ...);
  using Child = void *(*)(void *paned);
  static const auto isA = toolkitFunction<IsA>("g_type_check_instance_is_a");
  static const unsigned long container = toolkitType("gtk_container_get_type"),
                             combo = toolkitType("gtk_combo_box_get_type"), entry = toolkitType("gtk_entry_get_type"),
                             paned = toolkitType("gtk_paned_get_type"),
                             textCell = toolkitType("gtk_cell_renderer_text_get_type"),
                             pathBar = toolkitType("gtk_path_bar_get_type");
  static const auto forAll = toolkitFunction<ForAll>("gtk_container_forall");
  static const auto cellsOf = toolkitFunction<GetCells>("gtk_cell_layout_get_cells");
  static const auto freeList = toolkitFunction<FreeList>("g_list_free");
  static const auto set = toolkitFunction<Properties>("g_object_set"),
                    get = toolkitFunction<Properties>("g_object_get");
  static const auto setChild = toolkitFunction<ChildProperties>("gtk_container_child_set");
  static const auto firstPane = toolkitFunction<Child>("gtk_paned_get_child1");
  if (!widget || !isA || !container || !combo || !entry || !paned || !textCell || !forAll || !cellsOf || !freeList ||
      !set || !get || !setChild || !firstPane)
    return;
  if (isA(widget, combo)) {
    GtkCellList *cells = cellsOf(widget);
    constexpr int kPangoEllipsizeEnd = 3;
    for (GtkCellList *cell = cells; cell; cell = cell->next)
      if (isA(cell->data, textCell)) set(cell->data, "ellipsize", kPangoEllipsizeEnd, nullptr);
    freeList(cells);
  }
  if (pathBar && isA(widget, pathBar)) ellipsizePathBar(widget);
  if (squeeze && isA(widget, entry)) {
    constexpr int kFewLetters = 10;
    int letters = -1;
    get(widget, "width-chars", &letters, nullptr);
    if (letters > kFewLetters) set(widget, "width-chars", kFewLetters, nullptr);
  }
  if (squeeze) {
    // A least size of GTK's own beyond its contents' (the side bar's height of 280 units).
    int width = -1, height = -1;
    get(widget, "width-request", &width, "height-request", &height, nullptr);
    if (width > 0 || height > 0) set(widget, "width-request", -1, "height-request", -1, nullptr);
  }
  if (squeeze && isA(widget, paned))
    if (void *side = firstPane(widget)) setChild(widget, side, "shrink", 1, nullptr);
  if (!isA(widget, container)) return;
  forAll(
      widget, [](void *child, void *squeezing) { narrowChooserControls(child, *static_cast<bool *>(squeezing)); },
      &squeeze);
}

// The least size GTK gives the window `window` (a GtkWidget).
wxSize leastSizeOf(void *window) {
  using Preferred = void (*)(void *widget, int *least, int *natural);
  static const auto width = toolkitFunction<Preferred>("gtk_widget_get_preferred_width");
  static const auto height = toolkitFunction<Preferred>("gtk_widget_get_preferred_height");
  wxSize least;
  int natural = 0;
  if (width) width(window, &least.x, &natural);
  if (height) height(window, &least.y, &natural);
  return least;
}

} // namespace

void boundChooserToWorkArea(wxWindow *chooser, const wxWindow *parent) {
  using SetGeometryHints = void (*)(void *window, void *geometryWidget, GtkGeometryHints *hints, int mask);
  using GetDefaultSize = void (*)(void *window, int *width, int *height);
  using SetDefaultSize = void (*)(void *window, int width, int height);
  static const auto setHints = toolkitFunction<SetGeometryHints>("gtk_window_set_geometry_hints");
  static const auto getDefault = toolkitFunction<GetDefaultSize>("gtk_window_get_default_size");
  static const auto setDefault = toolkitFunction<SetDefaultSize>("gtk_window_set_default_size");
  void *window = chooser ? chooser->GetHandle() : nullptr;
  if (!window || !setHints || !getDefault || !setDefault) return;
  const wxSize room = roomOnWorkArea(workAreaOf(parent));
  narrowChooserControls(window, false);
  if (const wxSize least = leastSizeOf(window); least.x > room.x || least.y > room.y)
    narrowChooserControls(window, true);
  // GTK keeps every size it gives the window within the largest one (its own first size, the
  // size it remembers from the chooser's last use, and the one it asks once the folder is read);
  // where its least size is larger, the least size wins.
  GtkGeometryHints hints{};
  hints.maxWidth = room.x;
  hints.maxHeight = room.y;
  setHints(window, nullptr, &hints, kGtkHintMaxSize);
  int width = -1, height = -1;
  getDefault(window, &width, &height);
  if (width > room.x || height > room.y)
    setDefault(window, width > room.x ? room.x : width, height > room.y ? room.y : height);
}

void wrapLabel(wxStaticText *label, int width) {
  label->InvalidateBestSize();
  const int shown = label->GetBestSize().x;
  if (shown <= width) return;
  wxClientDC dc(label);
  dc.SetFont(label->GetFont());
  const int measured = dc.GetMultiLineTextExtent(wxControl::RemoveMnemonics(label->GetLabel())).x;
  const int wanted = std::max(1, width);
  label->Wrap(measured > 0 ? static_cast<int>(static_cast<long long>(wanted) * measured / shown) : wanted);
  label->InvalidateBestSize();
}

int wrapLabelsToFit(wxTopLevelWindow *window, const std::vector<wxStaticText *> &labels, int room) {
  wxSizer *sizer = window->GetSizer();
  if (!sizer || labels.empty()) return 0;
  if (room <= 0) room = roomOnWorkArea(workAreaOf(window)).x;
  const int needed = window->ClientToWindowSize(sizer->GetMinSize()).x;
  if (needed <= room) return 0;
  int widest = 0;
  for (const wxStaticText *label : labels) widest = std::max(widest, label->GetBestSize().x);
  const int width = std::max(widest - (needed - room), labels.front()->GetCharWidth() * 12);
  for (wxStaticText *label : labels) {
    if (label->GetBestSize().x <= width) continue;
    wrapLabel(label, width);
    label->SetMinSize(label->GetBestSize());
  }
  sizer->SetSizeHints(window);
  return width;
}

int listHeightForRows(const wxListCtrl *list, int rows) {
  // The list's own measure where it has a row; else one from its font.
  int header = list->GetCharHeight() + 12, line = list->GetCharHeight() + 6;
  wxRect first;
  if (list->GetItemCount() > 0 && list->GetItemRect(0, first) && first.height > 0) {
    header = std::max(first.y, 0);
    line = first.height;
  }
  const int borders = std::max(0, list->GetSize().y - list->GetClientSize().y);
  const int bar = std::max(0, wxSystemSettings::GetMetric(wxSYS_HSCROLL_Y, list));
  return header + rows * line + borders + bar + 2;
}

void scrollIntoView(wxScrolledWindow *contents, const wxWindow *child) {
  int unitX = 0, unitY = 0;
  contents->GetScrollPixelsPerUnit(&unitX, &unitY);
  if (unitY <= 0) return; // the contents do not scroll
  // The child's place in the contents' whole (unscrolled) area, as the layout just placed it
  // (the toolkit's own positions follow only once it has drawn the window again).
  wxPoint inView;
  for (const wxWindow *w = child; w && w != contents; w = w->GetParent()) inView += w->GetPosition();
  const wxPoint top = contents->CalcUnscrolledPosition(inView);
  const int height = child->GetSize().y, view = contents->GetClientSize().y;
  const wxPoint shown = contents->GetViewStart();
  const int first = shown.y * unitY;
  if (top.y < first || height > view)
    contents->Scroll(-1, std::max(top.y, 0) / unitY);
  else if (top.y + height > first + view)
    contents->Scroll(-1, (top.y + height - view + unitY - 1) / unitY);
}

void showScrollBars(wxWindow *scrolled) {
  // The toolkit made the window a GtkScrolledWindow for its scroll styles.
  using SetOverlayScrolling = void (*)(void *scrolledWindow, int overlay);
  static const auto setOverlay = toolkitFunction<SetOverlayScrolling>("gtk_scrolled_window_set_overlay_scrolling");
  if (setOverlay && scrolled && scrolled->GetHandle()) setOverlay(scrolled->GetHandle(), 0);
}

ScrolledContents::ScrolledContents(wxWindow *parent)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxHSCROLL | wxTAB_TRAVERSAL) {
  showScrollBars(this);
}
