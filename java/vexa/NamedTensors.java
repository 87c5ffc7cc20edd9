package vexa;

import java.util.AbstractMap;
import java.util.AbstractSet;
import java.util.Iterator;
import java.util.NoSuchElementException;
import java.util.Set;

/**
 * The results of {@link Engine#run(int, java.util.Map)}: an unmodifiable map over the stage's
 * output names and the results, in configured order. A stage has few outputs, so looking one up
 * by scanning the names costs less than making a hash map on every call.
 */
final class NamedTensors extends AbstractMap<String, Tensor> {
    private final String[] names;
    private final Tensor[] tensors;

    NamedTensors(String[] names, Tensor[] tensors) {
        this.names = names;
        this.tensors = tensors;
    }

    private int indexOf(Object name) {
        for (int i = 0; i < names.length; i++) {
            if (names[i].equals(name)) {
                return i;
            }
        }
        return -1;
    }

    @Override
    public Tensor get(Object name) {
        int at = indexOf(name);
        return at < 0 ? null : tensors[at];
    }

    @Override
    public boolean containsKey(Object name) {
        return indexOf(name) >= 0;
    }

    @Override
    public int size() {
        return names.length;
    }

    @Override
    public Set<Entry<String, Tensor>> entrySet() {
        return new AbstractSet<Entry<String, Tensor>>() {
            @Override
            public int size() {
                return names.length;
            }

            @Override
            public Iterator<Entry<String, Tensor>> iterator() {
                return new Iterator<Entry<String, Tensor>>() {
                    private int next = 0;

                    @Override
                    public boolean hasNext() {
                        return next < names.length;
                    }

                    @Override
                    public Entry<String, Tensor> next() {
                        if (next >= names.length) {
                            throw new NoSuchElementException();
                        }
                        int at = next++;
                        return new SimpleImmutableEntry<>(names[at], tensors[at]);
                    }
                };
            }
        };
    }
}
