"""vexa: the fastText plug-in library of orlith.

The package holds brannel.dll; orlith's fastText engine ("engine": 3) finds it through this
package's location. There is nothing to call from Python.
"""
