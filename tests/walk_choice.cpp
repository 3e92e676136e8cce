// Prints the name of the walk that this processor is given: the fastest
// whose instructions it has all.

#include <stdio.h>

#include "../src/trim/classify.h"

int main()
{
	puts(best_classifier()->name);
	return 0;
}
