import sys

from .make_release import main

sys.exit(main(sys.argv[1:]))
