"""`python -m orlith_tools.serving CONFIG ...`: the same as `orlith serve CONFIG ...`."""
import sys

from .command import main

sys.exit(main())
