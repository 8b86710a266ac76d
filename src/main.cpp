/*
 * Hands the command line to app_main; if that returns, the exit status is 0.
 */
#include "app/app.h"

int main(int argc, char** argv) { ovrel::app::app_main(argc, argv); }
