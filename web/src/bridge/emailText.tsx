// An address that may wrap: when it has to, it wraps before its last "@", so
// the part shown keeps its whole length instead of an ellipsis.
import { Fragment } from "react";

export function EmailText({ text }: { text: string }) {
  const at = text.lastIndexOf("@");
  if (at <= 0) return <>{text}</>;
  return (
    <Fragment>
      {text.slice(0, at)}
      <wbr />
      {text.slice(at)}
    </Fragment>
  );
}
