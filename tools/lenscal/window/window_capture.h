#pragma once

#include <wx/window.h>

#include <string>

// Saves what the window shows on screen as a PNG; false when the file cannot
// be written.
bool saveWindowImage(wxWindow *window, const std::string &path);
