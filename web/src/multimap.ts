// Lists kept by key: `value` goes at the end of the list under `key`, which is
// made when it is the key's first.
export function addTo<K, V>(map: Map<K, V[]>, key: K, value: V): void {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}
