// Resource numbers shared by the resource scripts and the code that loads them.
#pragma once

// The program's own icon: the first icon resource, the one Explorer shows for the file.
// All icons are in Images.rc, one script, so that their images are numbered once.
#define IDI_PROGRAM 1
// The tray pictures: the link up and the link down.
#define IDI_CONNECTE 101
#define IDI_DECONNECTE 102
// The warning sign in the alert's header.
#define IDI_ALERTE 103
