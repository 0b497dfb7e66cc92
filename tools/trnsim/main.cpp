// trnsim's entry point.
#include <iostream>

#include "tools/trnsim/sim.h"

int main(int argc, char **argv)
{
	return trnsim::main(argc, argv, std::cout, std::cerr);
}
