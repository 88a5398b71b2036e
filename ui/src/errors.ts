// The words that mark the inline message as an error, in English and Chinese only.
const errorPattern =
  /\b(?:401|403)\b|error|failed|missing|invalid|unavailable|could not|refused|rejected|exceed|auth|expired|insufficient|too low|错误|失败|无法|缺少|无效|不可用|拒绝|超过|授权|登录|过期|不足/i;

export function messageIsError(message: string): boolean {
  return message !== "" && errorPattern.test(message);
}
