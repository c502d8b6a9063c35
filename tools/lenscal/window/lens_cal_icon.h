#pragma once

// The window icon of the lens calibration program: a lens ring over a bent
// grid, as an XPM image compiled into the program.

// clang-format off
static const char *const lens_cal_xpm[] = {
"32 32 5 1",
"  c None",
"# c #202020",
"+ c #707070",
". c #1A3C78",
"o c #9CC4F0",
"                                ",
"            ########            ",
"         ##############         ",
"        ####++++++++####        ",
"      ####++++++++++++####      ",
"     ###+++oooooooooo+++###     ",
"    ###+++....oooo....+++###    ",
"    ##++o.oo.oooooo.oo.o++##    ",
"   ##++oo.oo.oooooo.oo.oo++##   ",
"  ###++....o.oooooo.o....++###  ",
"  ##++.oo.oo.oooooo.oo.oo.++##  ",
"  ##+o.ooooo.oooooo.ooooo.o+##  ",
" ##++o....................o++## ",
" ##++o.ooooo.oooooo.ooooo.o++## ",
" ##++ooooooo.oooooo.ooooooo++## ",
" ##++ooooooo.oooooo.ooooooo++## ",
" ##++ooooooo.oooooo.ooooooo++## ",
" ##++ooooooo.oooooo.ooooooo++## ",
" ##++o.ooooo.oooooo.ooooo.o++## ",
" ##++o....................o++## ",
"  ##+o.ooooo.oooooo.ooooo.o+##  ",
"  ##++.oo.oo.oooooo.oo.oo.++##  ",
"  ###++....o.oooooo.o....++###  ",
"   ##++oo.oo.oooooo.oo.oo++##   ",
"    ##++o.oo.oooooo.oo.o++##    ",
"    ###+++....oooo....+++###    ",
"     ###+++oooooooooo+++###     ",
"      ####++++++++++++####      ",
"        ####++++++++####        ",
"         ##############         ",
"            ########            ",
"                                "
};
// clang-format on
