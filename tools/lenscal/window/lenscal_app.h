#pragma once

// The lens calibration program's start: the application object, the command
// line ("-load PROFILE", the last one wins) and the order in which the
// preferences, the profile and the detection thresholds are read before the
// main window opens.

#include <wx/app.h>
#include <wx/string.h>

#include "tools/lenscal/calibration_entry.h"

// The profile named on the command line, taken over by the main window when
// it is built; the path stays empty without "-load".
extern wxString startupProfilePath;
extern DistortionProfile startupProfileEntries;

// -debug on the command line: every analysis of this run shows its stages (the grids it
// found), whatever the preferences say.
extern bool startupShowsAnalysisStages;

extern const char *const kLenscalUsage;

// Reads the arguments; empty on success, otherwise the message to show.
wxString parseCommandLine(int argc, char **argv);
// Keeps the arguments as the bytes the system gave them, for OnInit to read: the toolkit's
// own copy has gone through the locale, which mangles or drops a name that is not text in it.
// Called before the toolkit starts; without it OnInit reads the toolkit's copy.
void keepRawArguments(int argc, char **argv);
// The usage of lenscal --help, and the version of lenscal --version, on standard output
// without starting the toolkit; true (and *status 0) when an argument asks for one (the
// file name of -load aside), wherever it stands.
bool answerLenscalRequest(int argc, char **argv, int *status);
// Without a display (DISPLAY unset or empty) the window cannot open: the command line is still
// read, and what is wrong with it goes to standard error as "lenscal: <message>" (else that the
// window needs a display); true, with *status 1. False when there is a display.
bool refuseWithoutDisplay(int argc, char **argv, int *status);

class LenscalApp : public wxApp {
public:
  bool OnInit() override;
};

// The main window's title.
extern const char *const kMainWindowTitle;
