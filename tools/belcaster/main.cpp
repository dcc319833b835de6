// Entry point of belcaster; the whole program is belcaster_main.
#include "belcaster.h"

int main(int argc, char **argv)
{
    return belcaster_main(argc, argv);
}
