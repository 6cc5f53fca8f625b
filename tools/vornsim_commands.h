// The subcommands of vornsim, one routine each; argv[0] is the subcommand.
#pragma once

int VornsimInit(int argc, char** argv);
int VornsimBoot(int argc, char** argv);
int VornsimCheck(int argc, char** argv);
int VornsimToc(int argc, char** argv);
int VornsimMap(int argc, char** argv);
